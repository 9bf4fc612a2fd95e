// The overview: the routers as a table, sorted by a column, filtered by
// words. Rows are kept and changed in place, so that the page does not
// flicker as the lab changes.
import { el } from "./dom.js";
import { badge, stateText } from "./lab.js";

export function compare(a, b, key) {
  const x = key === "state" ? stateText(a) : a[key], y = key === "state" ? stateText(b) : b[key];
  if (typeof x === "number" && typeof y === "number") return x - y;
  return String(x ?? "").localeCompare(String(y ?? ""), undefined, { numeric: true });
}

// Whether a row's words hold every word typed in the filter.
export function matches(search, filter) {
  return filter.toLowerCase().split(/\s+/).filter(Boolean).every((word) => search.includes(word));
}

export function createOverview(store, { table, filter, counts, onOpen, onReady }) {
  const body = table.querySelector("tbody");
  const rows = new Map();  // router id -> its row
  let sort = { key: "id", up: true };
  let ready = false;

  function rowFor(router) {
    let row = rows.get(router.id);
    if (!row) {
      row = el("tr", { "data-router": router.id, onclick: () => onOpen(router.id) },
        el("td", { class: "num" }), el("td"), el("td", { class: "mono" }), el("td"), el("td"), el("td", { class: "num" }));
      rows.set(router.id, row);
    }
    const cells = row.children;
    const texts = [router.id, router.kind, router.address, null, router.product ?? "", router.last_minute];
    texts.forEach((text, i) => { if (text !== null && cells[i].textContent !== String(text)) cells[i].textContent = text; });
    const shown = stateText(router) + "\u0000" + router.tone;
    if (row.dataset.shown !== shown) {
      row.dataset.shown = shown;
      row.dataset.state = router.state;
      cells[3].replaceChildren(badge(router), ...(router.reason ? [" ", el("span", { class: "detail" }, router.reason)] : []));
    }
    row.dataset.search = [router.id, router.kind, router.address, stateText(router), router.product ?? ""]
      .join(" ").toLowerCase();
    return row;
  }

  function render() {
    const lab = store.lab;
    if (!lab || !lab.routers) return;
    const routers = [...lab.routers].sort((a, b) => compare(a, b, sort.key) * (sort.up ? 1 : -1));
    const seen = new Set();
    const shown = [];
    for (const router of routers) {
      seen.add(router.id);
      const row = rowFor(router);
      if (matches(row.dataset.search, filter.value)) shown.push(row);
    }
    for (const id of [...rows.keys()]) if (!seen.has(id)) rows.delete(id);
    // Rows are moved only where the order changed.
    const current = [...body.children];
    if (current.length !== shown.length || current.some((row, i) => row !== shown[i])) body.replaceChildren(...shown);
    counts.textContent = `${shown.length} of ${routers.length} routers`;
    for (const th of table.querySelectorAll("th")) {
      th.classList.toggle("sorted-up", th.dataset.key === sort.key && sort.up);
      th.classList.toggle("sorted-down", th.dataset.key === sort.key && !sort.up);
    }
    if (!ready) { ready = true; onReady(); }
  }

  for (const th of table.querySelectorAll("th[data-key]"))
    th.addEventListener("click", () => {
      sort = { key: th.dataset.key, up: sort.key === th.dataset.key ? !sort.up : true };
      render();
    });
  filter.addEventListener("input", render);
  return { render };
}
