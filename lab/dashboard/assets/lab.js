// What the page says of a router and a link, as zvlab list says it.
import { el } from "./dom.js";

// A router's state: its name, and why.
export function stateText(router) {
  return router.reason ? `${router.state}: ${router.reason}` : router.state;
}

// Each state name has its colour (dashboard.css); a down router or a real
// one without a session is red when that is a failure (tone "failed").
const STATE_CLASSES = { up: "up", starting: "starting", rebooting: "rebooting", stopped: "stopped", down: "down",
                        elsewhere: "elsewhere", connecting: "connecting", connected: "connected",
                        "no session": "no-session" };
export function stateClass(router) {
  return "state-" + (STATE_CLASSES[router.state] || "none") + (router.tone === "failed" ? " failed" : "");
}

// The name as a badge; the reason beside it, where there is one.
export function badge(router) {
  return el("span", { class: "badge " + stateClass(router), "data-state": router.state, "data-tone": router.tone },
    router.state);
}

export function impairment(link) {
  const parts = [];
  if (link.delay_ms) parts.push(`${link.delay_ms} ms` + (link.jitter_ms ? ` ±${link.jitter_ms}` : ""));
  else if (link.jitter_ms) parts.push(`±${link.jitter_ms} ms`);
  if (link.loss_percent) parts.push(`${link.loss_percent} % loss`);
  if (link.rate_kbit) parts.push(`${link.rate_kbit} kbit/s`);
  return parts.join(", ");
}

export function linkState(link) {
  if (!link.up) return "down";
  return impairment(link) ? "impaired" : "up";
}
