// What the page knows of the lab, and who is told when it changes.
export const MOST_LOGGED = 2000;

export function createStore() {
  const listeners = new Set();
  const store = {
    lab: null,        // the last overview: routers, links, service
    requests: [],     // the request log, oldest first
    problem: "",      // what last failed, shown on the page until it works again
    subscribe(listener) { listeners.add(listener); return () => listeners.delete(listener); },
    tell(what) { for (const listener of listeners) listener(what); },
    // A lab of the version the page has is not news (the stream sends the
    // last one again as it connects again).
    setLab(lab) {
      if (store.lab && store.lab.version === lab.version) return;
      store.lab = lab;
      store.tell({ kind: "lab" });
    },
    // Requests that came on the stream before the log was read stay once.
    addLogged(logged) {
      const seen = new Set(store.requests.map((r) => JSON.stringify(r)));
      store.requests = logged.filter((r) => !seen.has(JSON.stringify(r))).concat(store.requests);
      store.trim();
      store.tell({ kind: "requests" });
    },
    addRequest(request) { store.requests.push(request); store.trim(); store.tell({ kind: "request", request }); },
    trim() { if (store.requests.length > MOST_LOGGED) store.requests.splice(0, store.requests.length - MOST_LOGGED); },
    setProblem(problem) { if (store.problem !== problem) { store.problem = problem; store.tell({ kind: "problem" }); } },
    router(id) { return store.lab?.routers?.find((r) => r.id === id); },
  };
  return store;
}
