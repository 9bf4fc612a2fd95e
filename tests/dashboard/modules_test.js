// The dashboard page's modules, each alone, in the browser the page runs
// in. dashboard_test.py serves this beside the modules and reads what
// body[data-results] says: [{ name, failed }], failed the reason or null.
import * as api from "./api.js";
import { stateClass, stateText, impairment, linkState } from "./lab.js";
import { compare, matches } from "./overview.js";
import { createStore, MOST_LOGGED } from "./store.js";
import { actionText } from "./router.js";
import { CAPTION_RADIUS, FRAME, besides, found, fitted, layout, nodeRadius, placeLabels, separate, textWidth } from "./topology.js";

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

test("a label takes the first free place beside its router, or none", () => {
  const width = (text) => text.length * 7;
  const table = [
    { name: "alone: right of it", nodes: [{ id: 1, x: 100, y: 100, text: "XR-500" }], want: { 1: "start" } },
    { name: "at the frame's right edge: left of it", nodes: [{ id: 1, x: 980, y: 100, text: "XR-500" }], want: { 1: "end" } },
    { name: "a router to the right: left of it",
      nodes: [{ id: 1, x: 100, y: 100, text: "XR-500" }, { id: 2, x: 150, y: 100, text: "" }], want: { 1: "end" } },
    { name: "hemmed in on every side: none",
      nodes: [{ id: 1, x: 100, y: 100, text: "XR-500" }, { id: 2, x: 150, y: 100, text: "" }, { id: 3, x: 50, y: 100, text: "" },
              { id: 4, x: 100, y: 130, text: "" }, { id: 5, x: 100, y: 70, text: "" }], want: {} },
    { name: "the first given room keeps it",
      nodes: [{ id: 1, x: 100, y: 100, text: "XR-500" }, { id: 2, x: 100, y: 110, text: "XR-500" }],
      want: { 1: "start", 2: "end" } },
  ];
  for (const c of table) {
    const circles = c.nodes.map((n) => ({ x: n.x - 10, y: n.y - 10, width: 20, height: 20 }));
    const labels = c.nodes.map((n) => ({ key: n.id, text: n.text, places: besides(n.x, n.y, 10) }));
    const placed = placeLabels(labels, circles, width);
    equal(Object.fromEntries([...placed].map(([id, p]) => [id, p.anchor])), c.want, c.name);
  }
});

test("a search finds by every word", () => {
  const router = { id: 17, address: "10.0.0.17", product: "XR-500", state: "up" };
  equal(found(router, ["17"]), true, "id");
  equal(found(router, ["xr-500", "up"]), true, "product and state");
  equal(found(router, ["rx-20"]), false, "another product");
});

// A lab of n routers: rings of eight joined in a chain, a few alone; each
// labelled with a product name as long as the longest the lab knows.
function lab(n) {
  const ids = Array.from({ length: n }, (_, i) => i + 1);
  const links = [];
  for (const id of ids) {
    if (id % 8 !== 0 && id < n - 2) links.push({ a: id, b: id + 1 });
    if (id % 8 === 1 && id + 8 < n - 2) links.push({ a: id, b: id + 8 });
  }
  return { ids, links };
}

const inFrame = (b) => b.x >= 0 && b.y >= 0 && b.x + b.width <= FRAME.width && b.y + b.height <= FRAME.height;
const apart = (a, b) => a.x >= b.x + b.width || b.x >= a.x + a.width || a.y >= b.y + b.height || b.y >= a.y + a.height;

for (const [n, labelled] of [[12, 12], [60, 30], [250, 0]])
  test(`the layout of ${n} routers: inside the frame, none overlapping, ${labelled} or more labelled whole`, () => {
    const { ids, links } = lab(n);
    const fresh = fitted(layout(ids, links));
    const radius = nodeRadius(fresh);
    const positions = separate(fresh, radius);
    equal(positions.size, n, "every router placed");
    const points = [...positions.values()];
    for (const [x, y] of points)
      if (!inFrame({ x: x - radius, y: y - radius, width: 2 * radius, height: 2 * radius }))
        throw new Error(`a router at ${x}, ${y} is cut by the frame`);
    for (let i = 0; i < points.length; i++)
      for (let j = i + 1; j < points.length; j++)
        if (Math.hypot(points[i][0] - points[j][0], points[i][1] - points[j][1]) < 2 * radius)
          throw new Error(`routers ${ids[i]} and ${ids[j]} overlap (radius ${radius})`);
    if (radius < CAPTION_RADIUS) {
      equal(labelled, 0, "no captions at this size");
      return;
    }
    const circles = points.map(([x, y]) => ({ x: x - radius, y: y - radius, width: 2 * radius, height: 2 * radius }));
    const labels = ids.map((id) => ({ key: id, text: "XR-500 LTE", places: besides(...positions.get(id), radius) }));
    const placed = [...placeLabels(labels, circles).values()].map((p) => p.box);
    if (placed.length < labelled) throw new Error(`${placed.length} of ${n} labelled`);
    for (const [i, box] of placed.entries()) {
      if (!inFrame(box) || box.width < textWidth("XR-500 LTE")) throw new Error(`a label cut: ${JSON.stringify(box)}`);
      if (!placed.every((other, j) => i === j || apart(box, other))) throw new Error("two labels overlap");
      if (!circles.every((circle) => apart(box, circle))) throw new Error("a label over a router");
    }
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
