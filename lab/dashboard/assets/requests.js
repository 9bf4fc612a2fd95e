// The request log, newest first, filtered by router and by words.
import { el } from "./dom.js";

export function requestRow(request, withRouter) {
  const bad = request.result !== "0";
  return el("tr", {},
    el("td", { class: "mono" }, request.time.replace("T", " ").replace("Z", "")),
    withRouter ? el("td", { class: "num" }, request.router) : null,
    el("td", {}, request.request),
    el("td", { class: "mono" }, request.detail),
    el("td", { class: bad ? "result-bad" : "" }, request.result + (request.reason ? " " + request.reason : "")),
    el("td", { class: "num" }, request.ms));
}

export function createRequestLog(store, { body, router, words, counts }) {
  function render() {
    const id = router.value.trim();
    const typed = words.value.trim().toLowerCase();
    const shown = [];
    for (let i = store.requests.length - 1; i >= 0 && shown.length < 500; i--) {
      const r = store.requests[i];
      if (id && String(r.router) !== id) continue;
      if (typed && !(r.request + " " + r.detail).toLowerCase().includes(typed)) continue;
      shown.push(requestRow(r, true));
    }
    body.replaceChildren(...shown);
    counts.textContent = `${shown.length} shown of the last ${store.requests.length} requests`;
  }
  router.addEventListener("input", render);
  words.addEventListener("input", render);
  return { render };
}
