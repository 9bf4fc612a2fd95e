// The lab's topology as a graph (SVG): the routers, coloured by their
// state, and their links, drawn up, impaired or down.
import { svg } from "./dom.js";
import { impairment, linkState, stateClass, stateText } from "./lab.js";

const SPACING = 90;  // the length a link is drawn at, before fitting

// The routers of one piece of the network (those joined by links), laid
// out by forces: they start on a spiral by id, links pull, every two
// routers push apart, for a fixed number of rounds. The same lab gets the
// same picture.
export function forces(members, edges) {
  const n = members.length, k = SPACING;
  const x = new Float64Array(n), y = new Float64Array(n), dx = new Float64Array(n), dy = new Float64Array(n);
  const golden = Math.PI * (3 - Math.sqrt(5));
  for (let i = 0; i < n; i++) { const r = 40 * Math.sqrt(i + 0.5); x[i] = r * Math.cos(i * golden); y[i] = r * Math.sin(i * golden); }
  let temperature = 60;
  for (let round = 0; round < 300 && n > 1; round++) {
    dx.fill(0); dy.fill(0);
    for (let i = 0; i < n; i++) {
      for (let j = i + 1; j < n; j++) {
        let ex = x[i] - x[j], ey = y[i] - y[j];
        const force = (k * k) / Math.max(ex * ex + ey * ey, 1);
        ex *= force; ey *= force;
        dx[i] += ex; dy[i] += ey; dx[j] -= ex; dy[j] -= ey;
      }
    }
    for (const [a, b] of edges) {
      const ex = x[a] - x[b], ey = y[a] - y[b], pull = Math.max(Math.hypot(ex, ey), 1) / k;
      dx[a] -= ex * pull; dy[a] -= ey * pull; dx[b] += ex * pull; dy[b] += ey * pull;
    }
    for (let i = 0; i < n; i++) {
      const d = Math.hypot(dx[i], dy[i]);
      if (d > 0) { const step = Math.min(d, temperature) / d; x[i] += dx[i] * step; y[i] += dy[i] * step; }
    }
    temperature *= 0.97;
  }
  return members.map((id, i) => [id, x[i], y[i]]);
}

// Each piece of the network laid out alone, then the pieces set in rows,
// the largest first, routers without a link last, as a grid.
export function layout(ids, links) {
  const piece = new Map(ids.map((id) => [id, id]));
  const find = (id) => { while (piece.get(id) !== id) id = piece.get(id); return id; };
  for (const l of links) if (piece.has(l.a) && piece.has(l.b)) piece.set(find(l.a), find(l.b));
  const pieces = new Map();
  for (const id of ids) { const p = find(id); if (!pieces.has(p)) pieces.set(p, []); pieces.get(p).push(id); }
  const laid = [...pieces.values()].sort((a, b) => b.length - a.length || a[0] - b[0]).map((members) => {
    const index = new Map(members.map((id, i) => [id, i]));
    const edges = links.filter((l) => index.has(l.a) && index.has(l.b) && l.a !== l.b).map((l) => [index.get(l.a), index.get(l.b)]);
    const placed = forces(members, edges);
    const xs = placed.map((p) => p[1]), ys = placed.map((p) => p[2]);
    return { placed, left: Math.min(...xs), top: Math.min(...ys),
             width: Math.max(...xs) - Math.min(...xs), height: Math.max(...ys) - Math.min(...ys) };
  });
  const area = laid.reduce((sum, p) => sum + (p.width + SPACING) * (p.height + SPACING), 0);
  const rowWidth = Math.max(Math.sqrt(area * 1.8), ...laid.map((p) => p.width + SPACING));
  const positions = new Map();
  let x = 0, y = 0, rowHeight = 0;
  for (const p of laid) {
    if (x > 0 && x + p.width > rowWidth) { x = 0; y += rowHeight + SPACING; rowHeight = 0; }
    for (const [id, px, py] of p.placed) positions.set(id, [x + px - p.left, y + py - p.top]);
    x += p.width + SPACING;
    rowHeight = Math.max(rowHeight, p.height);
  }
  return positions;
}

// The layout fitted into a frame of the graph's own size, so that a lab of
// three routers and one of 250 are both drawn at a size that reads.
export const FRAME = { width: 1000, height: 560, pad: 50 };
export function fitted(positions) {
  const xs = [...positions.values()].map((p) => p[0]), ys = [...positions.values()].map((p) => p[1]);
  const left = Math.min(...xs), top = Math.min(...ys);
  const spanX = Math.max(...xs) - left || 1, spanY = Math.max(...ys) - top || 1;
  const inner = { width: FRAME.width - 2 * FRAME.pad, height: FRAME.height - 2 * FRAME.pad };
  // Few routers stay near each other rather than at the frame's corners.
  // A large lab fills the frame's width too, spread wider than it was laid out.
  const scaleY = Math.min(inner.height / spanY, 2);
  const scaleX = positions.size > 40 ? Math.min(inner.width / spanX, 2 * scaleY) : Math.min(inner.width / spanX, scaleY);
  const offsetX = FRAME.pad + (inner.width - spanX * scaleX) / 2, offsetY = FRAME.pad + (inner.height - spanY * scaleY) / 2;
  return new Map([...positions].map(([id, [x, y]]) => [id, [offsetX + (x - left) * scaleX, offsetY + (y - top) * scaleY]]));
}

// Routers as large as their neighbours leave room for: a third of the
// distance most routers have to their nearest one.
export function nodeRadius(positions) {
  const points = [...positions.values()];
  if (points.length < 2) return 22;
  const nearest = points.map(([x, y], i) => Math.min(...points.map(([u, v], j) => (i === j ? Infinity : Math.hypot(x - u, y - v)))));
  nearest.sort((a, b) => a - b);
  return Math.max(4, Math.min(22, nearest[Math.floor(nearest.length / 2)] / 3));
}

export function createGraph(store, { graph, onOpen }) {
  let drawn = null;  // what the graph was laid out for
  let positions = new Map();
  let radius = 22;

  function render() {
    const lab = store.lab;
    if (!lab || !lab.routers) return;
    const ids = lab.routers.map((r) => r.id);
    const shape = ids.join(",") + "|" + lab.links.map((l) => `${l.a}-${l.b}`).join(",");
    if (drawn !== shape) {
      positions = ids.length ? fitted(layout(ids, lab.links)) : new Map();
      drawn = shape;
      graph.setAttribute("viewBox", `0 0 ${FRAME.width} ${FRAME.height}`);
      radius = nodeRadius(positions);
    }
    const many = ids.length > 40;
    graph.dataset.many = String(many);
    const links = lab.links.map((link) => {
      const [ax, ay] = positions.get(link.a), [bx, by] = positions.get(link.b);
      const state = linkState(link);
      const label = link.up ? impairment(link) : "down";
      const title = `${link.a}:${link.a_interface} – ${link.b}:${link.b_interface}, ${link.up ? "up" : "down"}` +
        (impairment(link) ? `, ${impairment(link)}` : "");
      // Labels stand beside the line's middle, and the interfaces' names near its ends.
      const length = Math.hypot(bx - ax, by - ay) || 1, nx = -(by - ay) / length, ny = (bx - ax) / length;
      const end = (x, y, toX, toY, name) => {
        const at = Math.min(0.45, (radius + 18) / length);
        return svg("text", { x: x + (toX - x) * at + nx * 9, y: y + (toY - y) * at + ny * 9, class: "end" }, name);
      };
      return svg("g", { class: `link ${state}`, "data-link": `${link.a}:${link.a_interface}-${link.b}:${link.b_interface}`,
                        "data-up": String(link.up), "data-state": state },
        svg("title", {}, title),
        svg("line", { x1: ax, y1: ay, x2: bx, y2: by }),
        ...(many ? [] : [
          ...(label ? [svg("text", { x: (ax + bx) / 2 - nx * 12, y: (ay + by) / 2 - ny * 12 }, label)] : []),
          end(ax, ay, bx, by, link.a_interface), end(bx, by, ax, ay, link.b_interface)]));
    });
    const routers = lab.routers.map((router) => {
      const [cx, cy] = positions.get(router.id);
      const node = svg("g", { class: "router", "data-router": router.id, "data-state": router.state },
        svg("title", {}, `router ${router.id}, ${router.address}: ${stateText(router)}`),
        svg("circle", { cx, cy, r: radius, class: stateClass(router) }),
        ...(radius >= 12 ? [svg("text", { x: cx, y: cy, "font-size": Math.min(13, radius * 0.7) }, router.id)] : []),
        ...(many ? [] : [svg("text", { x: cx + radius + 6, y: cy, class: "beside" },
          router.state === "rebooting" ? `rebooting, ${router.left} s` : router.product ?? router.address)]));
      node.addEventListener("click", () => onOpen(router.id));
      return node;
    });
    graph.replaceChildren(...links, ...routers);
  }
  return { render };
}
