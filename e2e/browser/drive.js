// Drives Debian's Chromium (through playwright-core) against the browser viewer gateway: a live
// view of host B, its input and sound, a refused view, pages against a scripted WebSocket made
// of the live session's own frames, and the end of B's daemon. Prints "FAIL ..." for each check
// that does not hold and "ok ..." for the ones that do; exits 1 after any failure.
//
// node drive.js URL URL_REFUSED B_PID SOUND(0|1) URL_CAMERA
'use strict';
const { execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const [url, refusedUrl, bPid, soundArg, cameraUrl] = process.argv.slice(2);
const withSound = soundArg === '1';
let failed = 0;
const check = (ok, what, detail) => {
  if (ok) {
    console.log('ok ' + what);
  } else {
    failed = 1;
    console.log('FAIL ' + what + (detail === undefined ? '' : ': ' + JSON.stringify(detail)));
  }
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const stats = (page) => page.evaluate(() => window.__vq);
const message = (page) => page.evaluate(() => document.getElementById('msg').textContent);

// Waits until `test` holds for the page's statistics; the last statistics either way.
async function until(page, test, limitMs) {
  const start = Date.now();
  let st = await stats(page);
  while (!test(st) && Date.now() - start < limitMs) {
    await sleep(100);
    st = await stats(page);
  }
  return st;
}

const pointer = () => {
  const out = execFileSync('xdotool', ['getmouselocation']).toString();
  const m = /x:(\d+) y:(\d+)/.exec(out);
  return [Number(m[1]), Number(m[2])];
};

// Records every WebSocket the page opens and how it closes.
const watchSockets = () => {
  window.__sockets = [];
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const entry = { url: args[0], close: null };
      window.__sockets.push(entry);
      this.addEventListener('close', (e) => { entry.close = { code: e.code, reason: e.reason }; });
    }
  };
};

async function livePage(context, address) {
  const page = await context.newPage();
  await page.addInitScript(watchSockets);
  // Pictures and sound packets of the live session, for the scripted pages later.
  const frames = { video: [], audio: [] };
  page.on('websocket', (ws) => {
    ws.on('framereceived', (f) => {
      if (typeof f.payload === 'string') return;
      const list = f.payload[0] === 0x41 ? frames.audio : frames.video;
      if (list.length < 100) list.push(Buffer.from(f.payload));
    });
  });
  await page.goto(address);
  return { page, frames };
}

async function main() {
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-background-networking'],
  });
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });

  // ---- the live view -------------------------------------------------------------------------
  const started = Date.now();
  const { page, frames } = await livePage(context, url);
  let st = await until(page, (s) => s.fps > 0 && s.synced, 15000);
  console.log('first picture and clock after ' + (Date.now() - started) + ' ms');
  check(st.fps > 0, 'frames decoded', st);
  check(st.size === '1280×720', 'size', st.size);
  check(/^avc1\.[0-9A-F]{6}$/.test(st.codec), 'codec', st.codec);
  check(st.synced === true, 'clock synced', st.synced);
  const centre = await page.evaluate(() => {
    const cv = document.getElementById('cv');
    return [...cv.getContext('2d').getImageData(cv.width / 2, cv.height / 2, 1, 1).data];
  });
  check(centre[0] > 200 && centre[1] < 60 && centre[2] < 60, 'canvas centre is red', centre);

  // Input: a click in the middle puts B's pointer there; a key reaches B's test window.
  const box = await page.locator('#cv').boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  let at = pointer();
  for (let i = 0; i < 30 && (Math.abs(at[0] - 640) > 2 || Math.abs(at[1] - 360) > 2); i++) {
    await sleep(100);
    at = pointer();
  }
  check(Math.abs(at[0] - 640) <= 2 && Math.abs(at[1] - 360) <= 2, 'pointer on B at the centre', at);
  await page.keyboard.press('a');
  console.log('KEYS SENT');

  // View only: nothing reaches B, and the overlay says so.
  const viewOnly = await context.newPage();
  await viewOnly.goto(url + '&input=0');
  st = await until(viewOnly, (s) => s.fps > 0, 15000);
  check(st.fps > 0, 'second tab decodes too (its own session)', st);
  const firstTab = await until(page, (s) => s.fps > 0, 3000);
  check(firstTab.fps > 0, 'first tab still decodes', firstTab);
  execFileSync('xdotool', ['mousemove', '20', '700']);
  await viewOnly.mouse.click(box.x + 300, box.y + 200);
  await viewOnly.keyboard.press('b');
  await sleep(1500);
  check(JSON.stringify(pointer()) === JSON.stringify([20, 700]), 'view only: pointer untouched',
    pointer());
  const hud = await viewOnly.evaluate(() => document.getElementById('hud').textContent);
  check(hud.split('\n')[0].endsWith(' · 只看'), 'view only: overlay', hud.split('\n')[0]);
  await viewOnly.close();

  // ---- B's camera: its overlay names the source's size and nothing undefined ----------------
  const camera = await context.newPage();
  await camera.goto(cameraUrl);
  const hudOf = (p) => p.evaluate(() => document.getElementById('hud').textContent);
  // The size is the first picture's: statistics before it say 0×0.
  const sized = /^对方 \S+ [1-9][0-9]*×[1-9][0-9]* · /m;
  let hudText = await hudOf(camera);
  for (let i = 0; i < 200 && !sized.test(hudText); i++) {
    await sleep(100);
    hudText = await hudOf(camera);
  }
  check(sized.test(hudText), 'camera overlay: the size', hudText);
  check(!hudText.includes('undefined'), 'camera overlay: nothing undefined', hudText);
  await camera.close();

  // ---- sound ---------------------------------------------------------------------------------
  if (withSound) {
    await page.click('#snd');
    st = await until(page, (s) => s.audio && s.audio.state === '开' && s.audio.pkts > 20, 10000);
    check(st.audio.state === '开', 'sound on', st.audio);
    check(st.audio.via === 'dgram', 'sound by datagrams', st.audio.via);
    const before = st.audio.pkts;
    await sleep(2000);
    st = await stats(page);
    const rate = (st.audio.pkts - before) / 2;
    check(rate >= 40 && rate <= 60, 'about 50 packets a second', rate);
    check(Math.abs(st.audio.freq - 440) <= 30, 'tone of 440 Hz', st.audio);
    const streamed = await context.newPage();
    await streamed.goto(url + '&audiovia=stream');
    await streamed.click('#snd');
    st = await until(streamed, (s) => s.audio && s.audio.via !== '', 10000);
    check(st.audio.via === 'stream', 'sound on the stream when asked', st.audio);
    await streamed.close();
  }

  // ---- a refused view ------------------------------------------------------------------------
  const refused = await context.newPage();
  await refused.addInitScript(watchSockets);
  await refused.goto(refusedUrl);
  let text = '';
  for (let i = 0; i < 100 && !text.endsWith('。点一下再试'); i++) {
    await sleep(100);
    text = await message(refused);
  }
  check(text.endsWith('。点一下再试') && text.length > '。点一下再试'.length, 'refusal shown', text);
  await sleep(2500);
  const sockets = await refused.evaluate(() => window.__sockets);
  check(sockets.length === 1 && sockets[0].close.code === 4002, 'refused: no reconnect', sockets);
  const raw = await refused.evaluate((ws) => new Promise((resolve) => {
    const s = new WebSocket(ws);
    let messages = 0;
    s.onmessage = () => { messages++; };
    s.onclose = (e) => resolve({ messages, code: e.code, reason: e.reason });
  }), new URL(refusedUrl).searchParams.get('ws'));
  check(raw.messages === 0 && raw.code === 4002 && raw.reason === sockets[0].close.reason,
    'refused raw WebSocket: only the 4002 close', raw);
  console.log('refusal: ' + raw.reason);
  await refused.close();

  // ---- page rules against a scripted WebSocket made of the live session's frames -------------
  const audio = frames.audio;
  // A picture of the live session, marked as a delta frame: the page must not decode it before a
  // key frame anyway.
  check(frames.video.length > 0, 'pictures recorded from the live session');
  const delta = (seq) => {
    const b = Buffer.from(frames.video[0]);
    b[1] &= 0xfe;
    b.writeBigUInt64BE(BigInt(seq), 6);
    return b;
  };
  const pageUrl = new URL(url);
  const fakeWs = 'ws://127.0.0.1:9/scripted';
  const scripted = async (query, serve) => {
    const p = await context.newPage();
    let opened = 0;
    await p.routeWebSocket(fakeWs, (ws) => {
      opened++;
      serve(ws, opened);
    });
    await p.goto(pageUrl.origin + pageUrl.pathname + '?ws=' + fakeWs + query);
    return { p, opened: () => opened };
  };

  // Delta frames before any key frame: acknowledged, dropped, counted; one key request a second.
  const seen = [];
  const s1 = await scripted('', (ws) => {
    ws.onMessage((m) => seen.push(JSON.parse(m)));
    (async () => {
      for (let seq = 1; seq <= 5; seq++) {
        ws.send(delta(seq));
        await sleep(500);
      }
    })();
  });
  // The statistics are refreshed once a second.
  await sleep(4200);
  st = await stats(s1.p);
  const acks = seen.filter((r) => r.t === 'ack').length;
  const keys = seen.filter((r) => r.t === 'key' && r.code === undefined).length;
  check(acks === 5, 'every early delta acknowledged', acks);
  check(st.dropped === 5 && st.decoded === 0, 'early deltas dropped and counted', st);
  check(keys >= 2 && keys <= 4 && st.keyReqs === keys, 'key requests at most one a second',
    [keys, st.keyReqs]);
  await s1.p.close();

  // 4001: shown, no reconnect; a plain close: reconnect after 2 s.
  const s2 = await scripted('', (ws) => ws.close({ code: 4001 }));
  await sleep(3000);
  check(await message(s2.p) === '别的地方开了这个画面。点一下重连' && s2.opened() === 1,
    '4001 stays closed', [await message(s2.p), s2.opened()]);
  await s2.p.close();
  const s3 = await scripted('', (ws, n) => { if (n === 1) setTimeout(() => ws.close(), 300); });
  await sleep(1000);
  check(await message(s3.p) === '断了，2 秒后重连', 'plain close shown', await message(s3.p));
  await sleep(2500);
  check(s3.opened() === 2, 'reconnected after a plain close', s3.opened());
  await s3.p.close();

  // Sound wanted from the start, no gesture, a host that never answers: packets are counted
  // (repeated and older ones late, a gap of three two lost), and the state gives up after 4 s.
  if (audio.length) {
    const packet = (seq) => {
      const b = Buffer.from(audio[0]);
      b.writeUInt32BE(seq, 8);
      return b;
    };
    const s4 = await scripted('&audio=1', (ws) => {
      setTimeout(() => { for (const seq of [1, 2, 2, 1, 5]) ws.send(packet(seq)); }, 300);
    });
    await sleep(1500);
    st = await stats(s4.p);
    check(st.audio.pkts === 5 && st.audio.late === 2 && st.audio.lost === 2,
      'late and lost sound packets', st.audio);
    await sleep(5000);
    st = await stats(s4.p);
    check(st.audio.state === '对方没回（它的 tolva 可能还不支持声音）', 'unanswered sound request',
      st.audio.state);
    check(await s4.p.evaluate(() => document.getElementById('snd').textContent) ===
      '声音：对方没回（它的 tolva 可能还不支持声音）', 'sound button text');
    await s4.p.close();
  } else if (withSound) {
    check(false, 'audio packets recorded from the live session');
  }

  // ---- B's daemon goes away --------------------------------------------------------------------
  process.kill(Number(bPid), 'SIGTERM');
  let closes = [];
  for (let i = 0; i < 100 && !closes.length; i++) {
    await sleep(100);
    closes = (await page.evaluate(() => window.__sockets)).filter((s) => s.close);
  }
  check(closes.length >= 1 && closes[0].close.code === 1006, 'page socket closed with 1006', closes);

  await browser.close();
  process.exit(failed);
}

main().catch((e) => {
  console.log('FAIL ' + (e && e.stack ? e.stack : e));
  process.exit(1);
});
