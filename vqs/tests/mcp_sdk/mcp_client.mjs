// The official MCP client against `vqs mcp`: handshake, tool list and the tool calls an assistant
// makes. Arguments: vqs, data directory, peer, work directory, the peer's X display.
// Prints "all passed" when every check held; each failed check is one "FAIL" line.
import { execFileSync, execSync } from "node:child_process";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";

import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [vqs, dir, peer, work, display] = process.argv.slice(2);
let failures = 0;
const check = (ok, what) => {
  if (!ok) {
    failures += 1;
    console.log(`FAIL ${what}`);
  }
};
const onPeer = (cmd) =>
  execSync(cmd, { env: { ...process.env, DISPLAY: display }, shell: "/bin/bash" }).toString();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The server's temporary files go under a directory of its own here.
const tmp = join(work, "mcp-tmp");
mkdirSync(tmp, { recursive: true });
const privateDirEmpty = () => {
  const dirs = readdirSync(tmp).filter((n) => n.startsWith("vqs-mcp-"));
  return dirs.length === 1 && readdirSync(join(tmp, dirs[0])).length === 0;
};

const transport = new StdioClientTransport({
  command: vqs,
  args: ["--dir", dir, "mcp"],
  env: { ...process.env, TMPDIR: tmp },
  stderr: "inherit",
});
let asked = null;
const send = transport.send.bind(transport);
transport.send = (message, options) => {
  if (message.method === "initialize") asked = message.params.protocolVersion;
  return send(message, options);
};
const client = new Client({ name: "tolva-e2e", version: "1.0.0" });
await client.connect(transport);
check(asked !== null && asked !== "2025-06-18", `the client asked for its newest version: ${asked}`);
check(client.getServerVersion()?.name === "tolva", "server name");
check((client.getInstructions() ?? "").startsWith("tolva connects you"), "instructions");

const { tools } = await client.listTools();
const names = tools.map((t) => t.name).join(",");
check(
  names ===
    "status,devices,ping,shell,spawn,ls,copy,info,screenshot,click,move,scroll,type_text,key," +
      "clipboard_get,clipboard_set,forward,unforward",
  `tools: ${names}`,
);

const call = (name, args, options) => client.callTool({ name, arguments: args }, undefined, options);
const text = (r) => r.content.map((c) => c.text ?? "").join("");

let r = await call("shell", { peer, command: "printf hi; exit 3" });
check(text(r) === "hi\n[exit code 3]" && r.isError === false, `shell: ${JSON.stringify(r)}`);

writeFileSync(join(work, "up.txt"), "for copy");
r = await call("copy", { peer, from: join(work, "up.txt"), to: `:${join(work, "home_b", "up.txt")}` });
check(!r.isError, `copy up: ${text(r)}`);
r = await call("copy", { peer, from: `:${join(work, "home_b", "up.txt")}`, to: join(work, "down.txt") });
check(!r.isError && readFileSync(join(work, "down.txt"), "utf8") === "for copy", `copy down: ${text(r)}`);

// The peer's clipboard: a picture, a text, nothing.
// xclip stays behind to serve the selection: it must not hold the output execSync reads.
onPeer(`xclip -selection clipboard -t image/png -i ${join(work, "a.png")} >/dev/null 2>&1`);
await sleep(300);
r = await call("clipboard_get", { peer });
check(r.content[0]?.type === "image" && r.content[0]?.mimeType === "image/png", `clip image: ${JSON.stringify(r).slice(0, 200)}`);
check(r.content[1]?.text === "The peer's clipboard holds an image.", "clip image text");
check(privateDirEmpty(), "temporary directory after the picture");
onPeer("printf 'sdk text' | xclip -selection clipboard -i >/dev/null 2>&1");
await sleep(300);
r = await call("clipboard_get", { peer });
check(text(r) === "sdk text" && r.isError === false, `clip text: ${JSON.stringify(r)}`);
check(privateDirEmpty(), "temporary directory after the text");
// An owner that serves one request and leaves: the clipboard then has none.
onPeer("printf gone | xclip -selection clipboard -i -l 1 >/dev/null 2>&1");
for (let i = 0; i < 50; i++) {
  try {
    onPeer("timeout 2 xclip -selection clipboard -o >/dev/null 2>&1");
  } catch {
    break;
  }
  await sleep(100);
}
r = await call("clipboard_get", { peer });
check(text(r).startsWith("(clipboard is empty)") && r.isError === false, `clip empty: ${JSON.stringify(r)}`);
check(privateDirEmpty(), "temporary directory after the empty clipboard");

// A 2560 × 1440 screen comes back at 1280 × 720, and clicks are mapped back.
r = await call("screenshot", { peer });
const png = Buffer.from(r.content[0]?.data ?? "", "base64");
check(png.length > 24 && png.readUInt32BE(16) === 1280 && png.readUInt32BE(20) === 720, "screenshot size");
check(
  r.content[1]?.text ===
    "Screenshot of the screen: 2560x1440, scaled to 1280x720. Pass coordinates of this image to " +
      "click / move; they are mapped back automatically.",
  `screenshot note: ${r.content[1]?.text}`,
);
check(privateDirEmpty(), "temporary directory after the screenshot");
r = await call("click", { peer, x: 640, y: 360 });
check(text(r).startsWith("click at screen (1280, 720) (screenshot pixel 640, 360)"), `click: ${text(r)}`);
const where = onPeer("xdotool getmouselocation");
check(where.startsWith("x:1280 y:720 "), `pointer: ${where}`);

// A call aborted through the client: no answer, its child gone.
const ac = new AbortController();
const marker = `sleep 31${process.pid % 10}`;
const aborted = call("shell", { peer, command: marker }, { signal: ac.signal });
await sleep(1500);
// Without a shell in between, whose own command line would match.
const running = () => {
  try {
    return execFileSync("pgrep", ["-f", "--", `${peer} shell -c ${marker}`]).toString().trim() !== "";
  } catch {
    return false;
  }
};
check(running(), "the aborted call's child ran");
ac.abort();
let rejected = false;
try {
  await aborted;
} catch {
  rejected = true;
}
check(rejected, "the aborted call rejects");
let gone = false;
for (let i = 0; i < 30 && !gone; i++) {
  gone = !running();
  if (!gone) await sleep(100);
}
check(gone, "the aborted call's child is gone");
// The peer keeps a terminal's command past its client, as it keeps any session: end it here.
try {
  execFileSync("pkill", ["-f", "-x", "--", `(sh -c )?${marker}`]);
} catch {}

// A tool that does not exist is the protocol's invalid params, which the client throws.
let unknown = null;
try {
  r = await call("Ping", { peer });
} catch (e) {
  unknown = e;
}
check(unknown?.code === -32602 && /unknown tool: Ping/.test(unknown?.message), `Ping: ${unknown}`);
// The aborted call sent nothing back: the next call's answer is the next one read.
r = await call("status", {});
check(r.isError === false, `status after the abort: ${text(r)}`);

await client.close();
console.log(failures === 0 ? "all passed" : `${failures} failed`);
process.exit(failures === 0 ? 0 : 1);
