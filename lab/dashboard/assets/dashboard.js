// The lab's dashboard: one page, four views (#/overview, #/topology,
// #/router/<id>, #/requests), kept live by the server's events. Every text
// of the lab reaches the page as text (textContent), never as markup.
"use strict";

const token = document.querySelector('meta[name="zv-token"]').content;
const SVG = "http://www.w3.org/2000/svg";
const MOST_LOGGED = 2000;

const page = {
  lab: null,          // the last overview: routers, links, service
  requests: [],       // the request log, oldest first
  sort: { key: "id", up: true },
  downTime: "",       // the reboot's down time as typed on a router's page
  closed: new Set(),  // the files whose details were closed there
  rows: new Map(),    // router id -> its row of the overview
  drawn: null,        // what the graph was laid out for
  positions: new Map(),
  router: null,       // the router whose page is open, and its data
  readyAt: null,
};

function el(tag, attributes, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes || {})) {
    if (value === null || value === undefined || value === false) continue;
    if (name === "class") node.className = value;
    else if (name.startsWith("on")) node.addEventListener(name.slice(2), value);
    else node.setAttribute(name, value === true ? "" : value);
  }
  for (const child of children.flat(Infinity)) {
    if (child === null || child === undefined) continue;
    node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  }
  return node;
}

function svg(tag, attributes, ...children) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, value);
  for (const child of children) node.append(child instanceof Node ? child : document.createTextNode(String(child)));
  return node;
}

// A router's state as zvlab list shows it: its name, and why.
function stateText(router) {
  return router.reason ? `${router.state}: ${router.reason}` : router.state;
}
// Each state name has its colour; a down router or a real one without a
// session is red when that is a failure (tone "failed"), grey otherwise.
const STATE_CLASSES = { up: "up", starting: "starting", rebooting: "rebooting", stopped: "stopped", down: "down",
                        elsewhere: "elsewhere", connecting: "connecting", connected: "connected",
                        "no session": "no-session" };
function stateClass(router) {
  return "state-" + (STATE_CLASSES[router.state] || "none") + (router.tone === "failed" ? " failed" : "");
}
// The name as a badge; the reason beside it, where there is one.
function badge(router) {
  return el("span", { class: "badge " + stateClass(router), "data-state": router.state, "data-tone": router.tone },
    router.state);
}

function impairment(link) {
  const parts = [];
  if (link.delay_ms) parts.push(`${link.delay_ms} ms` + (link.jitter_ms ? ` ±${link.jitter_ms}` : ""));
  else if (link.jitter_ms) parts.push(`±${link.jitter_ms} ms`);
  if (link.loss_percent) parts.push(`${link.loss_percent} % loss`);
  if (link.rate_kbit) parts.push(`${link.rate_kbit} kbit/s`);
  return parts.join(", ");
}
function linkState(link) {
  if (!link.up) return "down";
  return impairment(link) ? "impaired" : "up";
}

// ---- the overview ----------------------------------------------------

function compare(a, b, key) {
  const x = key === "state" ? stateText(a) : a[key], y = key === "state" ? stateText(b) : b[key];
  if (typeof x === "number" && typeof y === "number") return x - y;
  return String(x ?? "").localeCompare(String(y ?? ""), undefined, { numeric: true });
}

function rowFor(router) {
  let row = page.rows.get(router.id);
  if (!row) {
    row = el("tr", { "data-router": router.id, onclick: () => { location.hash = `#/router/${router.id}`; } },
      el("td", { class: "num" }), el("td"), el("td", { class: "mono" }), el("td"), el("td"), el("td", { class: "num" }));
    page.rows.set(router.id, row);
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

function renderOverview() {
  const lab = page.lab;
  if (!lab || !lab.routers) return;
  const body = document.querySelector("#routers tbody");
  const words = document.getElementById("filter").value.toLowerCase().split(/\s+/).filter(Boolean);
  const routers = [...lab.routers].sort((a, b) => compare(a, b, page.sort.key) * (page.sort.up ? 1 : -1));
  const seen = new Set();
  const shown = [];
  for (const router of routers) {
    seen.add(router.id);
    const row = rowFor(router);
    if (words.every((word) => row.dataset.search.includes(word))) shown.push(row);
  }
  for (const id of [...page.rows.keys()]) if (!seen.has(id)) page.rows.delete(id);
  // Rows are moved only where the order changed.
  const current = [...body.children];
  if (current.length !== shown.length || current.some((row, i) => row !== shown[i])) body.replaceChildren(...shown);
  document.getElementById("counts").textContent = `${shown.length} of ${routers.length} routers`;
  for (const th of document.querySelectorAll("#routers th")) {
    th.classList.toggle("sorted-up", th.dataset.key === page.sort.key && page.sort.up);
    th.classList.toggle("sorted-down", th.dataset.key === page.sort.key && !page.sort.up);
  }
  if (page.readyAt === null) {
    page.readyAt = performance.now();
    document.body.dataset.ready = String(Math.round(page.readyAt));
  }
}

// ---- a router's page -------------------------------------------------

function card(title, ...body) { return el("div", { class: "card" }, el("h3", {}, title), ...body); }
function wideCard(title, ...body) { return el("div", { class: "card wide" }, el("h3", {}, title), ...body); }

function table(headers, rows, empty) {
  if (!rows.length) return el("p", { class: "empty" }, empty);
  return el("table", { class: "grid" }, el("thead", {}, el("tr", {}, headers.map((h) => el("th", {}, h)))),
    el("tbody", {}, rows));
}

function requestRow(request, withRouter) {
  const bad = request.result !== "0";
  return el("tr", {},
    el("td", { class: "mono" }, request.time.replace("T", " ").replace("Z", "")),
    withRouter ? el("td", { class: "num" }, request.router) : null,
    el("td", {}, request.request),
    el("td", { class: "mono" }, request.detail),
    el("td", { class: bad ? "result-bad" : "" }, request.result + (request.reason ? " " + request.reason : "")),
    el("td", { class: "num" }, request.ms));
}

// The actions of the router's kind: a simulated router's life, a real
// router's session and host key.
function routerButtons(data) {
  const id = data.id;
  const ask = (text, body) => confirmThen(text, () => act(body));
  if (data.kind === "real")
    return el("div", { class: "toolbar" },
      el("button", { id: "do-disconnect", onclick: () => ask(`Close router ${id}'s sessions? Requests on them end.`,
                                                                 { command: "disconnect", router: id }) }, "Disconnect"),
      el("button", { id: "do-accept-key", class: "danger",
                     onclick: () => ask(`Accept the host key router ${id} shows now, as after a reflash?`,
                                        { command: "accept-key", router: id }) }, "Accept key"),
      el("span", { id: "action-result" }));
  const down = el("input", { type: "number", min: 0, max: 3600, id: "down-time", placeholder: "lab's default", size: 8,
                             value: page.downTime, oninput: (event) => { page.downTime = event.target.value; } });
  return el("div", { class: "toolbar" },
    el("button", { id: "do-start", onclick: () => ask(`Start router ${id}?`, { command: "start", router: id }) }, "Start"),
    el("button", { id: "do-stop", class: "danger", onclick: () => ask(`Stop router ${id}? Every process of it ends.`, { command: "stop", router: id }) }, "Stop"),
    el("button", { id: "do-reboot", class: "danger", onclick: () => {
      const body = { command: "reboot", router: id };
      if (down.value !== "") body.down = Number(down.value);
      ask(`Reboot router ${id}` + (down.value !== "" ? `, down for ${down.value} s?` : " for the lab's down time?"), body);
    } }, "Reboot"),
    el("label", {}, "down time (s) ", down),
    el("span", { id: "action-result" }));
}

function renderRouter() {
  const view = document.getElementById("view-router");
  const data = page.router && page.router.data;
  if (!page.router) return;
  if (!data) { view.replaceChildren(el("p", { class: "empty" }, page.router.error || "Loading…")); return; }
  const id = data.id;
  const live = page.lab && page.lab.routers && page.lab.routers.find((r) => r.id === id);
  const state = live || data;
  const real = data.kind === "real";
  const facts = [["kind", data.kind], ["address", data.address], ["port", data.port], ["user", data.user],
    ["password", data.password_set ? "set (not shown)" : "unset"], ["protocol", data.protocol],
    real ? ["reached", "over SSH"] : data.kind === "replay" ? ["replays", data.replay] : ["simulated on", data.host], ["state", stateText(state)]];
  const interfaces = data.interfaces.map((i) => el("tr", {},
    el("td", { class: "mono" }, i.name ?? "\\N"), el("td", { class: "mono" }, i.address ?? ""), el("td", {}, i.from),
    el("td", { class: "mono" }, i.peer ? "to " + i.peer : ""),
    el("td", {}, i.link ? [el("span", { class: "badge " + (i.link.up ? "state-up" : "state-down") }, i.link.up ? "up" : "down"),
      impairment(i.link) ? el("span", { class: "detail" }, impairment(i.link)) : "",
      " ", linkButton(data.id, i)] : "")));
  const files = (list, key, empty) => list.length ? list.map((f) => {
    const details = el("details", { open: !page.closed.has(f[key]) }, el("summary", {}, f[key] + (f.cut ? " (first 64 KiB)" : "")),
      el("pre", {}, f.text));
    details.addEventListener("toggle", () => { if (details.open) page.closed.delete(f[key]); else page.closed.add(f[key]); });
    return details;
  }) : [el("p", { class: "empty" }, empty)];
  const records = data.records.map((r) => el("tr", {}, el("td", {}, r.kind), el("td", { class: "num" }, r.key),
    el("td", { class: "mono" }, r.entries.map((e) => e === null ? "\\N" : e).join("  "))));
  view.replaceChildren(
    el("div", { class: "router-head" }, el("h2", {}, `Router ${id}`), badge(state), routerButtons(data)),
    el("div", { class: "cards" },
      card("Access", el("dl", { class: "facts" }, facts.map(([k, v]) => [el("dt", {}, k), el("dd", {}, v)]))),
      // What only a simulated router has: a web interface and files of the lab's.
      real ? null : card("Web interface", el("dl", { class: "facts" },
        el("dt", {}, "state"), el("dd", { id: "web-state" }, data.web.running ? "running" : "not running"),
        el("dt", {}, "on"), el("dd", { class: "mono" }, data.web.urls.join("  ")))),
      wideCard("Interfaces", table(["name", "address", "from", "peer", "link"], interfaces, "No interfaces.")),
      card("Records", table(["record", "key", "entries"], records, "No records.")),
      real ? null : card("Status categories", ...files(data.status, "category",
        state.state === "up" ? "No status categories." : "Read from the router while it is up.")),
      real ? null : card("Settings files (read-only)", ...files(data.settings, "file", "No settings files."))),
    el("div", { class: "card", id: "router-requests" }));
  renderRouterRequests();
  if (page.router.said) showResult(page.router.said, page.router.failed);
}

// The router's last requests, newest first: redrawn as they come.
function renderRouterRequests() {
  const card = document.getElementById("router-requests");
  if (!card || !page.router) return;
  const mine = page.requests.filter((r) => r.router === page.router.id).slice(-50).reverse();
  card.replaceChildren(el("h3", {}, "Recent requests"),
    table(["time (UTC)", "request", "command or value", "result", "ms"], mine.map((r) => requestRow(r, false)),
      "No requests in the log."));
}

function linkButton(router, iface) {
  const link = iface.link;
  const a = `${link.a}:${link.a_interface}`, b = `${link.b}:${link.b_interface}`;
  const verb = link.up ? "down" : "up";
  const question = link.up ? `Take the link ${a} – ${b} down?` : `Bring the link ${a} – ${b} up?`;
  return el("button", { class: link.up ? "danger" : "", "data-link-action": verb,
                        onclick: () => confirmThen(question, () => act({ command: `link-${verb}`, a, b })) },
    link.up ? "Take down" : "Bring up");
}

function loadRouter(id) {
  if (!page.router || page.router.id !== id) page.router = { id, data: null };
  fetch(`/api/router/${id}`).then(async (res) => {
    const text = await res.text();
    if (!page.router || page.router.id !== id) return;
    // Drawn again only when it changed, so that nothing typed or opened there is lost.
    if (res.ok && text === page.router.text) return;
    page.router.text = res.ok ? text : null;
    if (!res.ok) { page.router.error = res.status === 404 ? `The lab has no router ${id}.` : `Cannot read router ${id}.`; page.router.data = null; }
    else page.router.data = JSON.parse(text);
    renderRouter();
  });
}

// What the overview does not carry (its files, its web interface) is read
// again every few seconds while the router's page is open.
const ROUTER_REFRESH_MS = 2000;
setInterval(() => { if (page.router) loadRouter(page.router.id); }, ROUTER_REFRESH_MS);

let routerReload = null;
function routerMayHaveChanged() {
  if (!page.router || routerReload) return;
  routerReload = setTimeout(() => { routerReload = null; if (page.router) loadRouter(page.router.id); }, 300);
}

// ---- confirmation and actions ----------------------------------------

function confirmThen(text, then) {
  const dialog = document.getElementById("confirm");
  document.getElementById("confirm-text").textContent = text;
  const ok = document.getElementById("confirm-ok"), cancel = document.getElementById("confirm-cancel");
  const close = (go) => { dialog.close(); ok.onclick = cancel.onclick = null; if (go) then(); };
  ok.onclick = () => close(true);
  cancel.onclick = () => close(false);
  dialog.showModal();
}

function showResult(text, failed) {
  const result = document.getElementById("action-result");
  if (!result) return;
  result.textContent = text;
  result.classList.toggle("failed", failed);
}

async function act(body) {
  showResult("…", false);
  let text, failed;
  try {
    const res = await fetch("/api/action", { method: "POST", headers: { "Content-Type": "application/json", "X-Dashboard-Token": token },
                                              body: JSON.stringify(body) });
    const answer = await res.json();
    failed = !res.ok || answer.status !== 0;
    text = res.ok ? `${answer.command}: ${answer.status === 0 ? "done" : "status " + answer.status}` + (answer.said ? ` — ${answer.said.trim()}` : "")
                  : answer.error;
  } catch (error) {
    failed = true;
    text = "The dashboard did not answer.";
  }
  if (page.router) { page.router.said = text; page.router.failed = failed; }
  showResult(text, failed);
  routerMayHaveChanged();
}

// ---- the request log ---------------------------------------------------

function renderRequests() {
  const router = document.getElementById("log-router").value.trim();
  const words = document.getElementById("log-request").value.trim().toLowerCase();
  const shown = [];
  for (let i = page.requests.length - 1; i >= 0 && shown.length < 500; i--) {
    const r = page.requests[i];
    if (router && String(r.router) !== router) continue;
    if (words && !(r.request + " " + r.detail).toLowerCase().includes(words)) continue;
    shown.push(requestRow(r, true));
  }
  document.querySelector("#log tbody").replaceChildren(...shown);
  document.getElementById("log-counts").textContent = `${shown.length} shown of the last ${page.requests.length} requests`;
}

// ---- views and events ------------------------------------------------

function currentView() {
  const hash = location.hash || "#/overview";
  const router = /^#\/router\/(\d+)$/.exec(hash);
  if (router) return ["router", Number(router[1])];
  return [["#/topology", "#/requests"].includes(hash) ? hash.slice(2) : "overview", null];
}

function render() {
  const [view] = currentView();
  if (view === "overview") renderOverview();
  else if (view === "topology") renderTopology();
  else if (view === "requests") renderRequests();
  else renderRouter();
}

function show() {
  const [view, id] = currentView();
  for (const section of document.querySelectorAll(".view")) section.hidden = section.id !== `view-${view}`;
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("current", a.dataset.view === view);
  if (view === "router") loadRouter(id);
  else page.router = null;
  render();
}

function connect() {
  const events = new EventSource("/events");
  const live = document.getElementById("live");
  events.onopen = () => { live.textContent = "live"; live.className = "live on"; };
  events.onerror = () => { live.textContent = "reconnecting"; live.className = "live off"; };
  events.addEventListener("lab", (event) => {
    const before = page.lab;
    page.lab = JSON.parse(event.data);
    document.getElementById("lab-dir").textContent = page.lab.lab || "";
    const service = page.lab.service;
    document.getElementById("service").textContent = page.lab.error ? page.lab.error
      : service && service.running ? `lab service pid ${service.pid}` : "no lab service runs";
    if (page.router && before) {
      const was = before.routers && before.routers.find((r) => r.id === page.router.id);
      const now = page.lab.routers && page.lab.routers.find((r) => r.id === page.router.id);
      if (JSON.stringify(was) !== JSON.stringify(now) || JSON.stringify(before.links) !== JSON.stringify(page.lab.links))
        routerMayHaveChanged();
    }
    render();
  });
  events.addEventListener("request", (event) => {
    page.requests.push(JSON.parse(event.data));
    if (page.requests.length > MOST_LOGGED) page.requests.splice(0, page.requests.length - MOST_LOGGED);
    const [view] = currentView();
    if (view === "requests") renderRequests();
    else if (view === "router") renderRouterRequests();
  });
}

document.addEventListener("DOMContentLoaded", () => {
  for (const th of document.querySelectorAll("#routers th[data-key]"))
    th.addEventListener("click", () => {
      page.sort = { key: th.dataset.key, up: page.sort.key === th.dataset.key ? !page.sort.up : true };
      renderOverview();
    });
  document.getElementById("filter").addEventListener("input", renderOverview);
  document.getElementById("log-router").addEventListener("input", renderRequests);
  document.getElementById("log-request").addEventListener("input", renderRequests);
  window.addEventListener("hashchange", show);
  fetch("/api/requests").then((res) => res.json()).then((logged) => {
    const seen = new Set(page.requests.map((r) => JSON.stringify(r)));
    page.requests = logged.filter((r) => !seen.has(JSON.stringify(r))).concat(page.requests);
    render();
  });
  show();
  connect();
});
