// The dashboard page's modules, each alone, in the browser the page runs
// in. dashboard_test.py serves this beside the modules and reads what
// body[data-results] says: [{ name, failed }], failed the reason or null.
import * as api from "./api.js";
import { stateClass, stateText, impairment, linkState } from "./lab.js";
import { compare, matches } from "./overview.js";
import { createStore, MOST_LOGGED } from "./store.js";
import { actionText } from "./router.js";

const cases = [];
const test = (name, run) => cases.push({ name, run });
function equal(got, want, what) {
  if (JSON.stringify(got) !== JSON.stringify(want))
    throw new Error(`${what}: got ${JSON.stringify(got)}, want ${JSON.stringify(want)}`);
}

test("a state's text and class", () => {
  const table = [
    { router: { state: "up", tone: "ok" }, text: "up", cls: "state-up" },
    { router: { state: "down", reason: "stopped by zvlab", tone: "neutral" }, text: "down: stopped by zvlab", cls: "state-down" },
    { router: { state: "down", reason: "crashed", tone: "failed" }, text: "down: crashed", cls: "state-down failed" },
    { router: { state: "no session", tone: "failed" }, text: "no session", cls: "state-no-session failed" },
    { router: { state: "unheard of", tone: "ok" }, text: "unheard of", cls: "state-none" },
  ];
  for (const c of table) {
    equal(stateText(c.router), c.text, `text of ${c.router.state}`);
    equal(stateClass(c.router), c.cls, `class of ${c.router.state}`);
  }
});

test("a link's impairment and state", () => {
  const table = [
    { link: { up: true }, text: "", state: "up" },
    { link: { up: true, delay_ms: 10, jitter_ms: 2, loss_percent: 1 }, text: "10 ms ±2, 1 % loss", state: "impaired" },
    { link: { up: true, jitter_ms: 3, rate_kbit: 512 }, text: "±3 ms, 512 kbit/s", state: "impaired" },
    { link: { up: false, delay_ms: 10 }, text: "10 ms", state: "down" },
  ];
  for (const c of table) {
    equal(impairment(c.link), c.text, `impairment of ${JSON.stringify(c.link)}`);
    equal(linkState(c.link), c.state, `state of ${JSON.stringify(c.link)}`);
  }
});

test("the table's order and filter", () => {
  const routers = [{ id: 10, address: "10.0.0.10" }, { id: 9, address: "10.0.0.9" }, { id: 100, address: null }];
  equal([...routers].sort((a, b) => compare(a, b, "id")).map((r) => r.id), [9, 10, 100], "by id");
  equal([...routers].sort((a, b) => compare(a, b, "address")).map((r) => r.id), [100, 9, 10], "by address");
  equal(matches("7 simulated 10.0.0.7 up xr-500", "  UP  xr "), true, "every word, any case");
  equal(matches("7 simulated 10.0.0.7 up xr-500", "up rx"), false, "a word missing");
  equal(matches("7 simulated", ""), true, "no filter");
});

test("the store keeps the log once, in order, and bounded", () => {
  const store = createStore();
  const told = [];
  store.subscribe((change) => told.push(change.kind));
  const one = { time: "1", router: 7 }, two = { time: "2", router: 7 }, three = { time: "3", router: 8 };
  store.addRequest(three);
  store.addLogged([one, two, three]);
  equal(store.requests, [one, two, three], "logged before streamed, each once");
  for (let i = 0; i < MOST_LOGGED; i++) store.addRequest({ time: `n${i}` });
  equal(store.requests.length, MOST_LOGGED, "bounded");
  equal(store.requests[0], { time: "n0" }, "the oldest gone first");
  store.setProblem("it failed");
  store.setProblem("it failed");
  equal(told.slice(0, 2).concat(told.slice(-1)), ["request", "requests", "problem"], "told of each change");
  equal(told.filter((kind) => kind === "problem").length, 1, "a problem told once");
});

test("the store tells a lab of a new version alone", () => {
  const store = createStore();
  const told = [];
  store.subscribe((change) => told.push(change.kind));
  store.setLab({ version: 1, routers: [{ id: 7 }] });
  store.setLab({ version: 1, routers: [{ id: 7 }] });
  store.setLab({ version: 2, routers: [{ id: 7 }, { id: 8 }] });
  equal(told, ["lab", "lab"], "told");
  equal(store.lab.routers.length, 2, "the newest kept");
  equal(store.router(8), { id: 8 }, "a router found");
});

test("each request's failure is told, not thrown", async () => {
  const real = window.fetch;
  const answer = (status, body) => async () => new Response(body, { status });
  const table = [
    { name: "no answer", fetch: async () => { throw new TypeError("Failed to fetch"); },
      want: { ok: false, status: 0, error: "The dashboard did not answer." } },
    { name: "not JSON", fetch: answer(502, "Bad gateway"),
      want: { ok: false, status: 502, error: "The dashboard's answer could not be read (the request log)." } },
    { name: "an error", fetch: answer(404, '{"error":"no such router"}'),
      want: { ok: false, status: 404, data: { error: "no such router" }, error: "no such router" } },
    { name: "an error unsaid", fetch: answer(500, '{}'),
      want: { ok: false, status: 500, data: {}, error: "Cannot read the request log." } },
    { name: "an answer", fetch: answer(200, '[{"router":7}]'), want: { ok: true, status: 200, data: [{ router: 7 }] } },
  ];
  try {
    for (const c of table) {
      window.fetch = c.fetch;
      equal(await api.readRequests(), c.want, c.name);
    }
  } finally {
    window.fetch = real;
  }
});

test("an action's answer in words", () => {
  equal(actionText({ ok: true, data: { command: "zvlab start 7", status: 0, said: "" } }), "zvlab start 7: done", "done");
  equal(actionText({ ok: true, data: { command: "zvlab stop 7", status: 3, said: "no such router\n" } }),
    "zvlab stop 7: status 3 — no such router", "failed");
  equal(actionText({ ok: false, error: "The dashboard did not answer." }), "The dashboard did not answer.", "no answer");
});

const results = [];
for (const c of cases) {
  try {
    await c.run();
    results.push({ name: c.name, failed: null });
  } catch (error) {
    results.push({ name: c.name, failed: String(error && error.stack || error) });
  }
}
document.body.dataset.results = JSON.stringify(results);
