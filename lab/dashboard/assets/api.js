// The page's requests to its server. Each answers { ok, data, error }: a
// failed one says why in words the page shows, and throws nothing. And the
// server's event streams, each event's data as read.
const token = document.querySelector('meta[name="zv-token"]')?.content ?? "";

async function ask(path, options, what) {
  let res;
  try {
    res = await fetch(path, options);
  } catch (error) {
    return { ok: false, status: 0, error: "The dashboard did not answer." };
  }
  let data = null;
  try {
    data = await res.json();
  } catch (error) {
    return { ok: false, status: res.status, error: `The dashboard's answer could not be read (${what}).` };
  }
  if (!res.ok) return { ok: false, status: res.status, data, error: data?.error ?? `Cannot read ${what}.` };
  return { ok: true, status: res.status, data };
}

export const readRequests = () => ask("/api/requests", {}, "the request log");
export const act = (body) => ask("/api/action", {
  method: "POST", headers: { "Content-Type": "application/json", "X-Dashboard-Token": token }, body: JSON.stringify(body),
}, "the action");

// A stream of events, its handlers by the event's name; open and error
// (the browser connects again by itself) as EventSource's. Closed by close().
export function listen(path, handlers) {
  const events = new EventSource(path);
  for (const [name, handle] of Object.entries(handlers)) {
    if (name === "open" || name === "error") events.addEventListener(name, handle);
    else events.addEventListener(name, (event) => handle(JSON.parse(event.data)));
  }
  return events;
}
export const labEvents = (handlers) => listen("/events", handlers);
export const routerEvents = (id, handlers) => listen(`/events/router/${id}`, handlers);
