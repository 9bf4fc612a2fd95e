// The lab's topology as a graph (SVG): the routers, coloured by their
// state, and their links, drawn up, impaired or down. Zoomed by the wheel,
// panned and each router moved by dragging; none of it undone as the lab
// changes, only a new shape of the lab (routers or links added or
// removed) is laid out anew, and a router moved keeps its place.
import { svg } from "./dom.js";
import { impairment, linkState, stateClass, stateText } from "./lab.js";

const SPACING = 90;  // the length a link is laid out at, before fitting
export const FRAME = { width: 1000, height: 560, pad: 50 };
// The one rule for captions: a router's id, its label and its links'
// labels show where the router is drawn at least this large (in the
// frame's pixels, zoom included); a label only where it has room.
export const CAPTION_RADIUS = 12;
// The labels' fonts, as dashboard.css has them.
const FONT = "12px system-ui, sans-serif", LINK_FONT = "11px system-ui, sans-serif", END_FONT = "10px monospace";
const GAP = 3;  // between a label and what is near it

// Routers close enough to push each other apart, found through a grid of
// cells as large as that distance: each looks at its own cell and the
// eight around it alone.
function neighbours(x, y, n, reach, visit) {
  const cells = new Map();
  for (let i = 0; i < n; i++) {
    const key = `${Math.floor(x[i] / reach)},${Math.floor(y[i] / reach)}`;
    if (!cells.has(key)) cells.set(key, []);
    cells.get(key).push(i);
  }
  for (let i = 0; i < n; i++) {
    const cx = Math.floor(x[i] / reach), cy = Math.floor(y[i] / reach);
    for (let gx = cx - 1; gx <= cx + 1; gx++)
      for (let gy = cy - 1; gy <= cy + 1; gy++)
        for (const j of cells.get(`${gx},${gy}`) || []) if (j > i) visit(i, j);
  }
}

// The routers of one piece of the network (those joined by links), laid
// out by forces: they start on a spiral by id, links pull, routers near
// each other push apart, for a fixed number of rounds. The same lab gets
// the same picture.
export function forces(members, edges) {
  const n = members.length, k = SPACING, reach = 2 * k;
  const x = new Float64Array(n), y = new Float64Array(n), dx = new Float64Array(n), dy = new Float64Array(n);
  const golden = Math.PI * (3 - Math.sqrt(5));
  for (let i = 0; i < n; i++) { const r = 40 * Math.sqrt(i + 0.5); x[i] = r * Math.cos(i * golden); y[i] = r * Math.sin(i * golden); }
  let temperature = 60;
  for (let round = 0; round < 300 && n > 1; round++) {
    dx.fill(0); dy.fill(0);
    neighbours(x, y, n, reach, (i, j) => {
      let ex = x[i] - x[j], ey = y[i] - y[j];
      const squared = Math.max(ex * ex + ey * ey, 1);
      if (squared > reach * reach) return;
      const force = (k * k) / squared;
      ex *= force; ey *= force;
      dx[i] += ex; dy[i] += ey; dx[j] -= ex; dy[j] -= ey;
    });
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
  const x = Float64Array.from(points, (p) => p[0]), y = Float64Array.from(points, (p) => p[1]);
  const nearest = new Float64Array(points.length).fill(Infinity);
  neighbours(x, y, points.length, 60, (i, j) => {
    const d = Math.hypot(x[i] - x[j], y[i] - y[j]);
    nearest[i] = Math.min(nearest[i], d); nearest[j] = Math.min(nearest[j], d);
  });
  const sorted = [...nearest].sort((a, b) => a - b);
  return Math.max(4, Math.min(22, sorted[Math.floor(sorted.length / 2)] / 3));
}

// Routers closer than two radii (and a gap) pushed apart until none is,
// each kept inside the frame.
export function separate(positions, radius) {
  const ids = [...positions.keys()], n = ids.length, least = 2 * radius + GAP;
  const x = Float64Array.from(ids, (id) => positions.get(id)[0]), y = Float64Array.from(ids, (id) => positions.get(id)[1]);
  const inside = (v, high) => Math.min(Math.max(v, radius + 1), high - radius - 1);
  for (let round = 0, moved = true; moved && round < 200; round++) {
    moved = false;
    neighbours(x, y, n, least, (i, j) => {
      let ex = x[j] - x[i], ey = y[j] - y[i];
      const d = Math.hypot(ex, ey);
      if (d >= least) return;
      if (d === 0) { ex = 1; ey = 0; } else { ex /= d; ey /= d; }
      const push = (least - d) / 2 + 0.01;
      x[i] -= ex * push; y[i] -= ey * push; x[j] += ex * push; y[j] += ey * push;
      moved = true;
    });
    for (let i = 0; i < n; i++) { x[i] = inside(x[i], FRAME.width); y[i] = inside(y[i], FRAME.height); }
  }
  return new Map(ids.map((id, i) => [id, [x[i], y[i]]]));
}

let canvas = null;
export function textWidth(text, font = FONT) {
  canvas ||= document.createElement("canvas").getContext("2d");
  canvas.font = font;
  return canvas.measureText(text).width;
}

const overlaps = (a, b) => a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
const LINE = 14;  // a label's height

// The places beside a router a label may take, as its text is anchored:
// right of it, left, below, above.
export function besides(x, y, radius) {
  const r = radius + GAP;
  return [{ x: x + r, y, anchor: "start" }, { x: x - r, y, anchor: "end" },
          { x, y: y + r + LINE / 2, anchor: "middle" }, { x, y: y - r - LINE / 2, anchor: "middle" }];
}

// Each label in the first of its places where it has room: clear of every
// router (`circles`, as boxes), every label placed before it and the
// frame's edge; none where no place is free. `labels`: [{ key, text, font,
// places }] in the order they are given room; the answer: key -> { x, y,
// anchor, box }.
export function placeLabels(labels, circles, width = textWidth, frame = FRAME) {
  const placed = new Map(), boxes = [];
  for (const label of labels) {
    if (!label.text) continue;
    const w = width(label.text, label.font);
    for (const place of label.places) {
      const left = place.anchor === "start" ? place.x : place.anchor === "end" ? place.x - w : place.x - w / 2;
      const box = { x: left - 1, y: place.y - LINE / 2, width: w + 2, height: LINE };
      if (box.x < 0 || box.y < 0 || box.x + box.width > frame.width || box.y + box.height > frame.height) continue;
      if (boxes.some((b) => overlaps(b, box)) || circles.some((c) => overlaps(c, box))) continue;
      boxes.push(box);
      placed.set(label.key, { ...place, box });
      break;
    }
  }
  return placed;
}

// Whether a router is one the search asks for: every word typed is in its
// id, address, product or state.
export function found(router, words) {
  const text = [router.id, router.address, router.product ?? "", stateText(router)].join(" ").toLowerCase();
  return words.every((word) => text.includes(word));
}

export function createGraph(store, { graph, search, fit, onOpen }) {
  let drawn = null;  // the shape the graph was laid out for
  let laid = new Map(), moved = new Map();  // where each router was laid out, and where it was dragged to
  let radius = 22;
  let view = { scale: 1, x: 0, y: 0 };  // the zoom and the pan
  let words = [];

  const at = (id) => moved.get(id) || laid.get(id);
  const onScreen = ([x, y]) => [x * view.scale + view.x, y * view.scale + view.y];
  // A pointer's place in the frame's pixels.
  function pointer(event) {
    const point = new DOMPoint(event.clientX, event.clientY).matrixTransform(graph.getScreenCTM().inverse());
    return [point.x, point.y];
  }

  function render() {
    const lab = store.lab;
    if (!lab || !lab.routers) return;
    const ids = lab.routers.map((r) => r.id);
    const shape = ids.join(",") + "|" + lab.links.map((l) => `${l.a}-${l.b}`).join(",");
    if (drawn !== shape) {
      const fresh = ids.length ? fitted(layout(ids, lab.links)) : new Map();
      radius = nodeRadius(fresh);
      laid = fresh.size ? separate(fresh, radius) : fresh;
      for (const id of [...moved.keys()]) if (!laid.has(id)) moved.delete(id);
      drawn = shape;
      graph.setAttribute("viewBox", `0 0 ${FRAME.width} ${FRAME.height}`);
    }
    const r = radius * view.scale;
    const captions = r >= CAPTION_RADIUS;
    graph.classList.toggle("searching", words.length > 0);
    graph.classList.toggle("small", !captions);
    const screen = new Map(ids.map((id) => [id, onScreen(at(id))]));
    const hits = new Set(words.length ? lab.routers.filter((router) => found(router, words)).map((router) => router.id) : []);
    // Room is given to the routers' labels first, found ones before the
    // rest, which are labelled however small they are drawn; then to the
    // links' labels, then to their ends' interface names.
    const circles = [...screen.values()].map(([x, y]) => ({ x: x - r, y: y - r, width: 2 * r, height: 2 * r }));
    const wanted = lab.routers.filter((router) => captions || hits.has(router.id))
      .sort((a, b) => Number(hits.has(b.id)) - Number(hits.has(a.id)))
      .map((router) => ({ key: `router ${router.id}`, places: besides(...screen.get(router.id), r),
                          text: router.state === "rebooting" ? `rebooting, ${router.left} s` : router.product ?? router.address }));
    const ends = [];
    for (const link of captions ? lab.links : []) {
      const [ax, ay] = screen.get(link.a), [bx, by] = screen.get(link.b);
      const length = Math.hypot(bx - ax, by - ay) || 1, nx = -(by - ay) / length, ny = (bx - ax) / length;
      const name = `${link.a}:${link.a_interface}-${link.b}:${link.b_interface}`;
      wanted.push({ key: `link ${name}`, font: LINK_FONT, text: link.up ? impairment(link) : "down",
                    places: [-12, 12].map((side) => ({ x: (ax + bx) / 2 + nx * side, y: (ay + by) / 2 + ny * side, anchor: "middle" })) });
      // Near each end, beside the line.
      const share = Math.min(0.45, (r + 18) / length);
      for (const [key, x, y, toX, toY, iface] of [["a", ax, ay, bx, by, link.a_interface], ["b", bx, by, ax, ay, link.b_interface]])
        ends.push({ key: `${key} ${name}`, font: END_FONT, text: iface,
                    places: [9, -9].map((side) => ({ x: x + (toX - x) * share + nx * side, y: y + (toY - y) * share + ny * side, anchor: "middle" })) });
    }
    const labels = placeLabels([...wanted, ...ends], circles);
    const text = (key, cls) => {
      const label = labels.get(key);
      return label ? [svg("text", { x: label.x, y: label.y, "text-anchor": label.anchor, ...(cls ? { class: cls } : {}) },
        [...wanted, ...ends].find((l) => l.key === key).text)] : [];
    };
    const links = lab.links.map((link) => {
      const [ax, ay] = screen.get(link.a), [bx, by] = screen.get(link.b);
      const state = linkState(link);
      const name = `${link.a}:${link.a_interface}-${link.b}:${link.b_interface}`;
      const title = `${link.a}:${link.a_interface} – ${link.b}:${link.b_interface}, ${link.up ? "up" : "down"}` +
        (impairment(link) ? `, ${impairment(link)}` : "");
      return svg("g", { class: `link ${state}`, "data-link": name, "data-up": String(link.up), "data-state": state },
        svg("title", {}, title),
        svg("line", { x1: ax, y1: ay, x2: bx, y2: by }),
        ...text(`link ${name}`), ...text(`a ${name}`, "end"), ...text(`b ${name}`, "end"));
    });
    const routers = lab.routers.map((router) => {
      const [cx, cy] = screen.get(router.id);
      return svg("g", { class: "router" + (hits.has(router.id) ? " found" : ""), "data-router": router.id,
                        "data-state": router.state },
        svg("title", {}, `router ${router.id}, ${router.address}: ${stateText(router)}`),
        svg("circle", { cx, cy, r, class: stateClass(router) }),
        ...(captions ? [svg("text", { x: cx, y: cy, class: "id" }, router.id)] : []),
        ...text(`router ${router.id}`, "beside"));
    });
    graph.replaceChildren(...links, ...routers);
  }

  // Zoomed about the pointer, within bounds that keep the lab in sight.
  graph.addEventListener("wheel", (event) => {
    event.preventDefault();
    const [px, py] = pointer(event);
    const scale = Math.min(8, Math.max(0.5, view.scale * Math.exp(-event.deltaY / 500)));
    view = { scale, x: px - (px - view.x) * (scale / view.scale), y: py - (py - view.y) * (scale / view.scale) };
    render();
  }, { passive: false });

  // A drag on a router moves it; on the background, pans. A press without
  // a move on a router opens its page.
  let dragging = null;
  graph.addEventListener("pointerdown", (event) => {
    if (event.button !== 0) return;
    const router = event.target.closest("g.router");
    const [px, py] = pointer(event);
    dragging = { id: router ? Number(router.dataset.router) : null, from: [px, py], view: { ...view }, far: false };
    graph.setPointerCapture(event.pointerId);
  });
  graph.addEventListener("pointermove", (event) => {
    if (!dragging) return;
    const [px, py] = pointer(event);
    const [fx, fy] = dragging.from;
    dragging.far ||= Math.hypot(px - fx, py - fy) > 4;
    if (!dragging.far) return;
    if (dragging.id === null) view = { ...dragging.view, x: dragging.view.x + px - fx, y: dragging.view.y + py - fy };
    else moved.set(dragging.id, [(px - view.x) / view.scale, (py - view.y) / view.scale]);
    render();
  });
  graph.addEventListener("pointerup", () => {
    const ended = dragging;
    dragging = null;
    if (ended && ended.id !== null && !ended.far) onOpen(ended.id);
  });
  graph.addEventListener("pointercancel", () => { dragging = null; });

  search.addEventListener("input", () => {
    words = search.value.toLowerCase().split(/\s+/).filter(Boolean);
    render();
  });
  // Back to the lab as it was laid out.
  fit.addEventListener("click", () => { view = { scale: 1, x: 0, y: 0 }; moved = new Map(); render(); });
  return { render };
}
