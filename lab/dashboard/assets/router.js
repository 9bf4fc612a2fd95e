// A router's page: what the lab knows of it, its files, its last requests
// and the actions of its kind, each asked again in a dialog.
import * as api from "./api.js";
import { el } from "./dom.js";
import { badge, impairment, stateText } from "./lab.js";
import { requestRow } from "./requests.js";

function card(title, ...body) { return el("div", { class: "card" }, el("h3", {}, title), ...body); }
function wideCard(title, ...body) { return el("div", { class: "card wide" }, el("h3", {}, title), ...body); }

function table(headers, rows, empty) {
  if (!rows.length) return el("p", { class: "empty" }, empty);
  return el("table", { class: "grid" }, el("thead", {}, el("tr", {}, headers.map((h) => el("th", {}, h)))),
    el("tbody", {}, rows));
}

function confirmThen(dialog, text, then) {
  dialog.querySelector("#confirm-text").textContent = text;
  const ok = dialog.querySelector("#confirm-ok"), cancel = dialog.querySelector("#confirm-cancel");
  const close = (go) => { dialog.close(); ok.onclick = cancel.onclick = null; if (go) then(); };
  ok.onclick = () => close(true);
  cancel.onclick = () => close(false);
  dialog.showModal();
}

// What an action's answer says: the command and its status, or why it failed.
export function actionText(answer) {
  if (!answer.ok) return answer.error;
  const { command, status, said } = answer.data;
  return `${command}: ${status === 0 ? "done" : "status " + status}` + (said ? ` — ${said.trim()}` : "");
}

export function createRouterPage(store, { view, dialog }) {
  let open = null;       // the router whose page is open, and its data
  let downTime = "";     // the reboot's down time as typed
  const closed = new Set();  // the files whose details were closed

  const ask = (text, body) => confirmThen(dialog, text, () => act(body));

  function showResult(text, failed) {
    const result = view.querySelector("#action-result");
    if (!result) return;
    result.textContent = text;
    result.classList.toggle("failed", failed);
  }

  async function act(body) {
    showResult("…", false);
    const answer = await api.act(body);
    const failed = !answer.ok || answer.data.status !== 0;
    const text = actionText(answer);
    if (open) { open.said = text; open.failed = failed; }
    showResult(text, failed);
  }

  function linkButton(iface) {
    const link = iface.link;
    const a = `${link.a}:${link.a_interface}`, b = `${link.b}:${link.b_interface}`;
    const verb = link.up ? "down" : "up";
    const question = link.up ? `Take the link ${a} – ${b} down?` : `Bring the link ${a} – ${b} up?`;
    return el("button", { class: link.up ? "danger" : "", "data-link-action": verb,
                          onclick: () => ask(question, { command: `link-${verb}`, a, b }) },
      link.up ? "Take down" : "Bring up");
  }

  // The actions of the router's kind: a simulated router's life, a real
  // router's session and host key.
  function buttons(data) {
    const id = data.id;
    if (data.kind === "real")
      return el("div", { class: "toolbar" },
        el("button", { id: "do-disconnect", onclick: () => ask(`Close router ${id}'s sessions? Requests on them end.`,
                                                                   { command: "disconnect", router: id }) }, "Disconnect"),
        el("button", { id: "do-accept-key", class: "danger",
                       onclick: () => ask(`Accept the host key router ${id} shows now, as after a reflash?`,
                                          { command: "accept-key", router: id }) }, "Accept key"),
        el("span", { id: "action-result" }));
    const down = el("input", { type: "number", min: 0, max: 3600, id: "down-time", placeholder: "lab's default", size: 8,
                               value: downTime, oninput: (event) => { downTime = event.target.value; } });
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

  function render() {
    if (!open) return;
    const data = open.data;
    if (!data) { view.replaceChildren(el("p", { class: "empty" }, open.error || "Loading…")); return; }
    const id = data.id;
    const state = store.router(id) || data;
    const real = data.kind === "real";
    const facts = [["kind", data.kind], ["address", data.address], ["port", data.port], ["user", data.user],
      ["password", data.password_set ? "set (not shown)" : "unset"], ["protocol", data.protocol],
      real ? ["reached", "over SSH"] : data.kind === "replay" ? ["replays", data.replay] : ["simulated on", data.host], ["state", stateText(state)]];
    const interfaces = data.interfaces.map((i) => el("tr", {},
      el("td", { class: "mono" }, i.name ?? "\\N"), el("td", { class: "mono" }, i.address ?? ""), el("td", {}, i.from),
      el("td", { class: "mono" }, i.peer ? "to " + i.peer : ""),
      el("td", {}, i.link ? [el("span", { class: "badge " + (i.link.up ? "state-up" : "state-down") }, i.link.up ? "up" : "down"),
        impairment(i.link) ? el("span", { class: "detail" }, impairment(i.link)) : "",
        " ", linkButton(i)] : "")));
    const files = (list, key, empty) => list.length ? list.map((f) => {
      const details = el("details", { open: !closed.has(f[key]) }, el("summary", {}, f[key] + (f.cut ? " (first 64 KiB)" : "")),
        el("pre", {}, f.text));
      details.addEventListener("toggle", () => { if (details.open) closed.delete(f[key]); else closed.add(f[key]); });
      return details;
    }) : [el("p", { class: "empty" }, empty)];
    const records = data.records.map((r) => el("tr", {}, el("td", {}, r.kind), el("td", { class: "num" }, r.key),
      el("td", { class: "mono" }, r.entries.map((e) => e === null ? "\\N" : e).join("  "))));
    view.replaceChildren(
      el("div", { class: "router-head" }, el("h2", {}, `Router ${id}`), badge(state), buttons(data)),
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
    renderRequests();
    if (open.said) showResult(open.said, open.failed);
  }

  // The router's last requests, newest first: redrawn as they come.
  function renderRequests() {
    const box = view.querySelector("#router-requests");
    if (!box || !open) return;
    const mine = store.requests.filter((r) => r.router === open.id).slice(-50).reverse();
    box.replaceChildren(el("h3", {}, "Recent requests"),
      table(["time (UTC)", "request", "command or value", "result", "ms"], mine.map((r) => requestRow(r, false)),
        "No requests in the log."));
  }

  // The router's page as the server read it: drawn again only at a new
  // version, so that nothing typed or opened there is lost.
  function got(id, { version, page }) {
    if (!open || open.id !== id || open.version === version) return;
    open.version = version;
    if (page === null) Object.assign(open, { data: null, error: `The lab has no router ${id}.` });
    else if (page.error) {
      // A failed read leaves what the page shows, and says so; a page not yet read says why.
      store.setProblem(`Cannot read router ${id}: ${page.error}`);
      if (open.data) return;
      open.error = `Cannot read router ${id}.`;
    } else {
      store.setProblem("");
      Object.assign(open, { data: page, error: null });
    }
    render();
  }

  store.subscribe((change) => {
    if (!open) return;
    if (change.kind === "request") renderRequests();
  });

  return {
    open(id) {
      if (open && open.id === id) return;
      open?.events.close();
      open = { id, data: null, events: api.routerEvents(id, { router: (data) => got(id, data) }) };
      render();
    },
    close() { open?.events.close(); open = null; },
    render,
  };
}
