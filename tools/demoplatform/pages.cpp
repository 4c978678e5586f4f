#include "pages.h"

#include "pushcontract.h"

#include <string>

// Both pages build their content with textContent only: device ids and names
// come from outside and are never parsed as markup.

namespace {
const std::string kStatusPage = R"HTML(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Tonvale demo platform</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #333; }
h1 { color: #f90; }
table { border-collapse: collapse; margin-bottom: 2em; }
th, td { border: 1px solid #ddd; padding: 4px 8px; text-align: left; }
button { margin-right: 4px; }
.on { color: #1cbb61; } .off { color: #f11; }
#log { color: #666; }
</style>
</head>
<body>
<h1>Tonvale demo platform</h1>
<p id="anchor"></p>
<p>Outage: <span id="outage"></span></p>
<h2>Devices</h2>
<table><thead><tr><th>Device</th><th>Store</th><th>Channels</th><th>Task</th><th>Playing</th><th>Days fetched</th><th>Last seen</th><th></th></tr></thead>
<tbody id="devices"></tbody></table>
<h2>Tasks</h2>
<table><thead><tr><th>Id</th><th>Store</th><th>Name</th><th>From</th><th>To</th><th>Days</th><th></th></tr></thead>
<tbody id="tasks"></tbody></table>
<p id="log"></p>
<script>
function cell(row, text, cls) { const td = document.createElement('td'); td.textContent = text; if (cls) td.className = cls; row.appendChild(td); return td; }
function button(td, label, action) { const b = document.createElement('button'); b.textContent = label; b.onclick = action; td.appendChild(b); }
async function post(path, body) {
  const r = await fetch(path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
  const answer = await r.json();
  document.getElementById('log').textContent = path + ' -> ' + r.status + ' ' + JSON.stringify(answer);
  refresh();
}
async function refresh() {
  const devices = await (await fetch('/admin/api/devices')).json();
  const body = document.getElementById('devices');
  body.replaceChildren();
  for (const d of devices) {
    const row = document.createElement('tr');
    cell(row, d.deviceId);
    cell(row, d.bound ? String(d.storeId) : 'not bound');
    cell(row, 'push ' + d.pushChannels + ', binding ' + d.bindingChannels, d.pushChannels + d.bindingChannels > 0 ? 'on' : 'off');
    const msg = d.lastStatus && d.lastStatus.message ? d.lastStatus.message : {};
    cell(row, msg.task || (msg.status_reason ? '(' + msg.status_reason + ')' : ''));
    cell(row, msg.playing || '');
    cell(row, (d.fetchedDates || []).join(', '));
    cell(row, d.lastSeen || '');
    const actions = cell(row, '');
    button(actions, 'Announcement now', () => post('/admin/api/push', { deviceId: d.deviceId, msgType: ')HTML"
    + std::to_string(PushContract::kInsertResource) + R"HTML(' }));
    button(actions, 'Clear cache', () => post('/admin/api/push', { deviceId: d.deviceId, msgType: ')HTML"
    + std::to_string(PushContract::kClearCache) + R"HTML(' }));
    if (d.bound) button(actions, 'Unbind', () => post('/admin/api/unbind', { deviceId: d.deviceId }));
    else button(actions, 'Bind', () => post('/admin/api/bind', { deviceId: d.deviceId }));
    body.appendChild(row);
  }
  const outage = await (await fetch('/admin/api/outage')).json();
  const switches = document.getElementById('outage');
  switches.replaceChildren();
  for (const part of ['http', 'gateway']) {
    const label = document.createElement('span');
    label.textContent = part + (outage[part] ? ' down ' : ' up ');
    label.className = outage[part] ? 'off' : 'on';
    switches.appendChild(label);
    button(switches, outage[part] ? 'Restore ' + part : 'Take ' + part + ' down', () => post('/admin/api/outage', { [part]: !outage[part] }));
  }
  const scenario = await (await fetch('/admin/api/scenario')).json();
  document.getElementById('anchor').textContent = 'Relative task times resolved at ' + scenario.anchor;
  const tasks = document.getElementById('tasks');
  tasks.replaceChildren();
  for (const t of scenario.tasks) {
    const row = document.createElement('tr');
    cell(row, String(t.id)); cell(row, String(t.storeId)); cell(row, t.name); cell(row, t.start); cell(row, t.end);
    const names = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
    const days = t.weekdays.length === 7 ? 'every day' : t.weekdays.map(n => names[n - 1]).join(' ');
    cell(row, t.dates.length ? days + ' on ' + t.dates.join(', ') : days);
    const actions = cell(row, t.removed ? 'removed' : '');
    if (!t.removed) button(actions, 'Remove', () => post('/admin/api/remove-task', { taskId: t.id }));
    tasks.appendChild(row);
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)HTML";
} // namespace

const char *const Pages::statusPage = kStatusPage.c_str();

const char *const Pages::bindingPage = R"HTML(<!DOCTYPE html>
<html>
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Bind device</title>
<style>
body { font-family: sans-serif; margin: 2em; color: #333; text-align: center; }
button { background: #f90; color: #fff; border: 0; border-radius: 8px; padding: 12px 24px; font-size: 18px; }
#device { font-family: monospace; word-break: break-all; }
</style>
</head>
<body>
<h1 id="title">Bind this player</h1>
<p id="device"></p>
<p><button id="bind">Bind to the demo store</button></p>
<p id="result"></p>
<script>
// The register page opens "#?mac=<id>&deviceType=tonvale&lang=<lang>".
const params = new URLSearchParams(location.hash.replace(/^#\??/, ''));
const device = params.get('mac') || '';
const zh = (params.get('lang') || '').startsWith('zh');
document.getElementById('title').textContent = zh ? '绑定设备' : 'Bind this player';
document.getElementById('device').textContent = device || (zh ? '缺少设备号' : 'No device id in the address');
const bind = document.getElementById('bind');
bind.textContent = zh ? '绑定到演示门店' : 'Bind to the demo store';
bind.disabled = !device;
bind.onclick = async () => {
  const r = await fetch('/admin/api/bind', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ deviceId: device }) });
  const answer = await r.json();
  document.getElementById('result').textContent = r.ok
    ? (zh ? '已绑定到门店 ' : 'Bound to store ') + answer.storeId
    : (answer.error || ('HTTP ' + r.status));
};
</script>
</body>
</html>
)HTML";
