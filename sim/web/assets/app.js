// The simulated terminal's page: panels drawn from GET /state, the log from the /events stream,
// actions as POSTs. Everything carries the run's token.
'use strict';

const token = document.body.dataset.token;
const panels = new Map();  // device id -> {root, view, kind}
const logLimit = 500;

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else e.setAttribute(k, v);
  }
  for (const c of children) e.append(c);
  return e;
}

async function act(id, action, params = {}) {
  const res = await fetch(`/devices/${id}/${action}`, {
    method: 'POST',
    headers: {'X-Torvi-Token': token, 'Content-Type': 'application/x-www-form-urlencoded'},
    body: new URLSearchParams(params),
  });
  const text = (await res.text()).trim();
  if (!res.ok) alert(`${action}: ${text}`);
  scheduleRefresh();
}

function hex2(n) { return n === undefined ? '' : '0x' + Number(n).toString(16).toUpperCase().padStart(2, '0'); }

function actionsFor(kind, id) {
  const box = el('div', {class: 'actions'});
  const plug = el('button', {class: 'plug', onclick: () => act(id, plug.dataset.next)}, 'Unplug');
  plug.dataset.next = 'unplug';
  box.append(plug);
  const fault = el('select', {class: 'fault'}, el('option', {value: 'delay'}, 'delay'),
                   el('option', {value: 'drop'}, 'drop'), el('option', {value: 'corrupt'}, 'corrupt'));
  box.append(fault, el('button', {class: 'fault-next', onclick: () => act(id, 'fault', {kind: fault.value})},
                       'next reply'));
  if (kind === 'printer') {
    for (const [name, label] of [['paper_end', 'paper end'], ['cover_open', 'cover open']]) {
      const box2 = el('input', {type: 'checkbox', class: name});
      box2.addEventListener('change', () => act(id, 'printer', {[name]: box2.checked ? '1' : '0'}));
      box.append(el('label', {}, box2, label));
    }
  } else if (kind === 'scale') {
    const kg = el('input', {type: 'text', class: 'kg', value: '1.250', inputmode: 'decimal'});
    const slider = el('input', {type: 'range', class: 'kg-slider', min: '0', max: '15', step: '0.005', value: '0'});
    slider.addEventListener('input', () => { kg.value = Number(slider.value).toFixed(3); });
    slider.addEventListener('change', () => act(id, 'weight', {kg: kg.value}));
    box.append(kg, el('span', {}, 'kg'), el('button', {class: 'put', onclick: () => act(id, 'weight', {kg: kg.value})},
                                           'Put on'),
               el('button', {class: 'take-off', onclick: () => act(id, 'weight', {kg: '0'})}, 'Take off'), slider);
  } else if (kind === 'rfid') {
    const serial = el('input', {type: 'text', class: 'serial', value: '3A5C7E91'});
    box.append(serial, el('button', {class: 'hold', onclick: () => act(id, 'card', {serial: serial.value})}, 'Hold card'),
               el('button', {class: 'take-away', onclick: () => act(id, 'card', {remove: '1'})}, 'Take away'));
  } else if (kind === 'ibutton') {
    const key = el('input', {type: 'text', class: 'key', value: '01A2B3C4D5E6F708'});
    box.append(key, el('button', {class: 'touch', onclick: () => act(id, 'ibutton', {id: key.value})}, 'Touch'),
               el('button', {class: 'release', onclick: () => act(id, 'ibutton', {remove: '1'})}, 'Release'));
  } else if (kind === 'magcard') {
    const tracks = el('input', {type: 'text', class: 'tracks', value: ';6012345678901234=2912?'});
    box.append(tracks, el('button', {class: 'swipe', onclick: () => act(id, 'swipe', {tracks: tracks.value})}, 'Swipe'),
               el('button', {class: 'no-card', onclick: () => act(id, 'swipe', {tracks: ''})}, 'No card'));
  }
  return box;
}

function renderDisplay(p, d) {
  const scale = 3;
  let canvas = p.view.querySelector('canvas');
  if (!canvas) {
    canvas = el('canvas', {width: d.width * scale, height: d.height * scale});
    p.view.append(canvas, el('div', {class: 'display-text', title: 'the text the display was sent'}),
                  el('div', {class: 'display-info'}));
  }
  const g = canvas.getContext('2d');
  g.fillStyle = '#123';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = d.backlight ? '#9ef' : '#5a8';
  d.dots.forEach((row, y) => {
    for (let x = 0; x < row.length; x++) if (row[x] === '1') g.fillRect(x * scale, y * scale, scale - 1, scale - 1);
  });
  p.root.classList.toggle('dark', !d.backlight);
  p.view.querySelector('.display-info').textContent =
    `type ${d.type}, ${d.width} x ${d.height} dots, backlight ${d.backlight ? 'on' : 'off'}, contrast ` +
    `${d.contrast < 0 ? 'not set' : d.contrast}${d.closed ? ', closed' : ''}`;
  p.view.querySelector('.display-text').textContent = d.text || '\u00a0';
  canvas.dataset.text = d.text;
}

function renderPrinter(p, id, pr) {
  let paper = p.view.querySelector('.paper');
  if (!paper) {
    paper = el('div', {class: 'paper'});
    p.view.append(el('div', {class: 'printer-info'}), paper);
  }
  const cut = paper.querySelectorAll('a.receipt').length;
  for (let n = cut; n < pr.receipts.length; n++) {
    const src = `/devices/${id}/receipt/${n}.png?token=${token}`;
    paper.querySelector('img.printing')?.remove();
    paper.append(el('a', {class: 'receipt', href: src, download: `receipt-${n + 1}.png`, title: 'save this receipt'},
                    el('img', {src, alt: `receipt ${n + 1}`})));
  }
  let printing = paper.querySelector('img.printing');
  if (pr.paper_rows > 0) {
    if (!printing) { printing = el('img', {class: 'printing', alt: 'printing'}); paper.append(printing); }
    if (printing.dataset.rows !== String(pr.paper_rows)) {
      printing.dataset.rows = pr.paper_rows;
      printing.src = `/devices/${id}/paper.png?token=${token}&rows=${pr.paper_rows}`;
    }
  } else if (printing) {
    printing.remove();
  }
  p.view.querySelector('.printer-info').replaceChildren(
    el('span', {class: 'drawer ' + pr.drawer}, `drawer ${pr.drawer}`),
    ` pulses ${pr.drawer_pulses} | status ${pr.status} (bytes ${pr.status_bytes}) | ${pr.receipts.length} receipt(s)`);
  p.root.querySelector('input.paper_end').checked = pr.paper_end;
  p.root.querySelector('input.cover_open').checked = pr.cover_open;
}

function renderScale(p, s) {
  const flag = (on, name) => el('span', {class: on ? 'on' : ''}, name);
  p.view.replaceChildren(
    el('div', {class: 'weight'}, s.kg.toFixed(s.decimals)),
    el('div', {class: 'flags'}, flag(s.stable, 'stable'), flag(s.tare !== 0, `tare ${s.tare}`),
       flag(s.zero !== 0, `zero ${s.zero}`), flag(true, s.unit)));
}

const cardStates = ['idle', 'ready', 'active', 'authenticated', 'halted'];
function renderCards(p, cards) {
  if (!cards.length) { p.view.replaceChildren(el('div', {class: 'cards'}, 'no card in the field')); return; }
  // Keep a card's sectors open across refreshes.
  const open = new Set([...p.view.querySelectorAll('details[open]')].map((e) => e.dataset.serial));
  p.view.replaceChildren(...cards.map((c) => {
    const rows = [];
    c.blocks.forEach((b, n) => rows.push(el('tr', {}, el('td', {}, `${n >> 2}.${n & 3}`),
                                            el('td', {class: 'bytes'}, b.replace(/(..)/g, '$1 ').trim()))));
    const det = el('details', {'data-serial': c.serial},
                   el('summary', {}, `card ${c.serial} (${cardStates[c.state] || c.state})`),
                   el('table', {class: 'sectors'}, ...rows));
    if (open.has(c.serial)) det.open = true;
    return det;
  }));
}

function renderLabels(p, id, labels) {
  let box = p.root.querySelector('.labels');
  if (!box) { box = el('div', {class: 'labels'}); p.view.after(box); }
  const parts = [];
  labels.printed.forEach((l, n) => parts.push(el('div', {class: 'label'}, el('b', {}, `label ${n + 1}`),
                                                 ...l.elements.map((e) => el('div', {}, e)),
                                                 l.fault ? el('div', {class: 'fault'}, l.fault) : '')));
  labels.transfers.forEach((t) => parts.push(el('div', {class: 'transfer'},
    `download ${t.command}: ${t.blocks} block(s), ${t.bytes} bytes${t.fault ? ' - ' + t.fault : ''}`)));
  if (labels.paper_rows > 0)
    parts.push(el('img', {class: 'label-paper', alt: 'ESC/POS paper',
                          src: `/devices/${id}/label-paper.png?token=${token}&rows=${labels.paper_rows}`}));
  if (labels.update_mode) parts.push(el('div', {}, 'update mode'));
  box.replaceChildren(...parts);
}

function renderDevice(d) {
  let p = panels.get(d.id);
  if (!p) {
    const view = el('div', {class: 'view'});
    const root = el('div', {class: `panel ${d.kind}`, id: `device-${d.id}`},
                    el('h2', {}, d.title), el('div', {class: 'where'}, d.where), view, actionsFor(d.kind, d.id));
    p = {root, view, kind: d.kind};
    panels.set(d.id, p);
    document.getElementById('counter').append(root);
    const filter = document.getElementById('log-filter');
    filter.append(el('option', {value: String(d.id)}, `${d.id}: ${d.title}`));
  }
  p.root.classList.toggle('unplugged', !d.plugged);
  const plug = p.root.querySelector('button.plug');
  plug.dataset.next = d.plugged ? 'unplug' : 'plug';
  plug.textContent = d.plugged ? 'Unplug' : 'Plug in';
  plug.disabled = !d.plugged && !d.can_plug;
  if (d.display) renderDisplay(p, d.display);
  if (d.printer) renderPrinter(p, d.id, d.printer);
  if (d.scale) renderScale(p, d.scale);
  if (d.rfid) renderCards(p, d.rfid.cards);
  if (d.labels) renderLabels(p, d.id, d.labels);
  if (d.ibutton) p.view.replaceChildren(el('div', {class: 'key'}, d.ibutton.key ? `key ${d.ibutton.key}` : 'no key'));
  if (d.magcard) p.view.replaceChildren(el('div', {class: 'card'}, d.magcard.card ? `card ${d.magcard.card}` : 'no card'));
  if (!d.plugged && !d.display && !d.printer) p.view.replaceChildren(el('div', {}, 'unplugged'));
}

function renderUsb(usb) {
  document.getElementById('usb-tree').replaceChildren(...usb.devices.map(
    (d) => el('li', {style: `margin-left:${d.level}em`},
              `${d.name}  ${d.id}  ${d.product}${d.nodes.length ? '  ' + d.nodes.join(' ') : ''}`)));
  document.getElementById('usb-listing').textContent = usb.listing;
}

let refreshing = false;
let again = false;
async function refresh() {
  if (refreshing) { again = true; return; }
  refreshing = true;
  try {
    const res = await fetch('/state', {headers: {'X-Torvi-Token': token}});
    const state = await res.json();
    renderUsb(state.usb);
    document.getElementById('power').hidden = !state.power.length;
    document.getElementById('power-list').replaceChildren(...state.power.map(
      (d) => el('li', {}, `${d.name}: ${['online', 'status', 'capacity'].filter((a) => a in d)
                                            .map((a) => `${a} ${d[a]}`).join(', ')}`)));
    state.devices.forEach(renderDevice);
    for (const [id, p] of panels) {
      if (!state.devices.some((d) => d.id === id)) { p.root.remove(); panels.delete(id); }
    }
    document.body.dataset.refreshed = String(Date.now());
  } finally {
    refreshing = false;
    if (again) { again = false; scheduleRefresh(); }
  }
}

let timer = null;
function scheduleRefresh() {
  if (timer) return;
  timer = setTimeout(() => { timer = null; refresh(); }, 100);
}

function addLog(e) {
  const body = document.querySelector('#log tbody');
  const d = e.decoded || {};
  const row = el('tr', {class: e.direction, 'data-device': String(e.device)},
    el('td', {}, (e.ms / 1000).toFixed(3)), el('td', {}, `${e.device} ${e.title}`),
    el('td', {}, e.direction === 'request' ? '→' : '←'), el('td', {}, d.frame || ''),
    el('td', {}, hex2(d.address)), el('td', {}, d.command !== undefined ? String(d.command).startsWith('0') ||
                                       typeof d.command === 'string' ? d.command : hex2(d.command)
                                                                     : hex2(d.status)),
    el('td', {}, d.payload || d.fault || ''), el('td', {}, d.checksum || ''), el('td', {class: 'bytes'}, e.bytes));
  const filter = document.getElementById('log-filter').value;
  if (filter && filter !== String(e.device)) row.hidden = true;
  body.prepend(row);
  while (body.rows.length > logLimit) body.deleteRow(-1);
}

document.getElementById('log-filter').addEventListener('change', (ev) => {
  for (const row of document.querySelectorAll('#log tbody tr'))
    row.hidden = ev.target.value !== '' && row.dataset.device !== ev.target.value;
});

const stream = new EventSource(`/events?token=${token}&recent=300`);
const link = document.getElementById('link');
stream.onopen = () => { link.textContent = 'live'; link.classList.add('up'); refresh(); };
stream.onerror = () => { link.textContent = 'disconnected'; link.classList.remove('up'); };
stream.addEventListener('exchange', (m) => { addLog(JSON.parse(m.data)); scheduleRefresh(); });
stream.addEventListener('bus', () => scheduleRefresh());
stream.addEventListener('lost', (m) => {
  document.getElementById('log-lost').textContent = `(${JSON.parse(m.data).lost} older events not shown)`;
});
refresh();
