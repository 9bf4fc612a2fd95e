// The lab's dashboard: one page, four views (#/overview, #/topology,
// #/router/<id>, #/requests), kept live by the server's events.
import * as api from "./api.js";
import { createStore } from "./store.js";
import { createOverview } from "./overview.js";
import { createGraph } from "./topology.js";
import { createRouterPage } from "./router.js";
import { createRequestLog } from "./requests.js";

const byId = (id) => document.getElementById(id);
const store = createStore();
const openRouter = (id) => { location.hash = `#/router/${id}`; };

const overview = createOverview(store, {
  table: byId("routers"), filter: byId("filter"), counts: byId("counts"), onOpen: openRouter,
  onReady: () => { document.body.dataset.ready = String(Math.round(performance.now())); },
});
const graph = createGraph(store, { graph: byId("graph"), search: byId("graph-search"), fit: byId("graph-fit"),
                                  onOpen: openRouter });
const routerPage = createRouterPage(store, { view: byId("view-router"), dialog: byId("confirm") });
const requestLog = createRequestLog(store, {
  body: document.querySelector("#log tbody"), router: byId("log-router"), words: byId("log-request"),
  counts: byId("log-counts"),
});
const views = { overview, topology: graph, router: routerPage, requests: requestLog };

function currentView() {
  const hash = location.hash || "#/overview";
  const router = /^#\/router\/(\d+)$/.exec(hash);
  if (router) return ["router", Number(router[1])];
  return [["#/topology", "#/requests"].includes(hash) ? hash.slice(2) : "overview", null];
}

const render = () => views[currentView()[0]].render();

function show() {
  const [view, id] = currentView();
  for (const section of document.querySelectorAll(".view")) section.hidden = section.id !== `view-${view}`;
  for (const a of document.querySelectorAll("nav a")) a.classList.toggle("current", a.dataset.view === view);
  if (view === "router") routerPage.open(id);
  else routerPage.close();
  render();
}

store.subscribe((change) => {
  if (change.kind === "problem") {
    const problem = byId("problem");
    problem.textContent = store.problem;
    problem.hidden = !store.problem;
    return;
  }
  if (change.kind === "lab") {
    const lab = store.lab;
    byId("lab-dir").textContent = lab.lab || "";
    byId("service").textContent = lab.error ? lab.error
      : lab.service && lab.service.running ? `lab service pid ${lab.service.pid}` : "no lab service runs";
    render();
  } else if (change.kind === "requests") render();
  else if (change.kind === "request" && currentView()[0] === "requests") requestLog.render();
});

function connect() {
  const live = byId("live");
  api.labEvents({
    open: () => { live.textContent = "live"; live.className = "live on"; },
    error: () => { live.textContent = "reconnecting"; live.className = "live off"; },
    lab: store.setLab,
    request: store.addRequest,
  });
}

async function readLog() {
  const answer = await api.readRequests();
  if (!answer.ok) return store.setProblem(answer.error);
  store.setProblem("");
  store.addLogged(answer.data);
}

window.addEventListener("hashchange", show);
readLog();
show();
connect();
