// The page in headless Chromium against the real UI, whose actions the test
// steers through the test server's standard input.
// Usage: node page.test.mjs SERVER SCREENSHOT_DIR (inside a loopback-only
// network namespace; see run.sh).
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { createHash, createPrivateKey, createPublicKey } from "node:crypto";
import { mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { after, before, describe, test } from "node:test";
import { chromium } from "playwright-core";

const [serverPath, shotDir] = process.argv.slice(2);
assert.ok(serverPath && shotDir, "usage: page.test.mjs SERVER SCREENSHOT_DIR");

const validCode = "abcd efgh-jkmn pqrs-tuvw";
// The code the --relay-sshd relay accepts (page_test_server's kAcceptedCode).
const acceptedCode = "2345-6789-ABCD-EFGH-JKLM";
const axePath = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const statusURL = /\/status(\?|$)/;
const laptop = { viewport: { width: 1280, height: 800 } };
// A laptop, a phone and a laptop at 200 % zoom, in CSS pixels.
const sizes = [[1280, 800], [390, 844], [640, 400]];
const phone = {
  viewport: { width: 390, height: 844 },
  deviceScaleFactor: 2,
  isMobile: true,
  hasTouch: true,
};

// The public key, in hex, that a normalised access code derives: Ed25519
// from the seed SHA-256("tolvaris-rescue-v1:" + code).
function publicKeyOf(code) {
  const seed = createHash("sha256").update("tolvaris-rescue-v1:" + code).digest();
  const pkcs8 = Buffer.concat([Buffer.from("302e020100300506032b657004220420", "hex"), seed]);
  const spki = createPublicKey(createPrivateKey({ key: pkcs8, format: "der", type: "pkcs8" }))
    .export({ format: "der", type: "spki" });
  return spki.subarray(-32).toString("hex");
}

// Polls `probe` until it returns something truthy.
async function until(probe, what, ms = 5000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const got = await probe();
    if (got) return got;
    if (Date.now() > deadline) assert.fail(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// One run of the test server: the real UI with steered actions.
class Server {
  static async start(...flags) {
    const server = new Server(flags);
    await server.ready;
    return server;
  }

  constructor(flags) {
    this.child = spawn(serverPath, flags, { stdio: ["pipe", "pipe", "inherit"] });
    this.acks = [];
    this.exited = new Promise((resolve) => this.child.on("exit", (code) => resolve(code)));
    this.ready = new Promise((resolve, reject) => {
      this.child.on("error", reject);
      this.exited.then((code) => reject(new Error(`test server exited with ${code}`)));
      createInterface({ input: this.child.stdout }).on("line", (line) => {
        if (!this.address && line.startsWith("http://")) {
          this.address = line;
          resolve();
        } else if (line === "#ok") {
          this.acks.shift()?.();
        }
      });
    });
    this.ready.catch(() => {});
  }

  // Sends one command and waits until the server has carried it out.
  send(command) {
    return new Promise((resolve) => {
      this.acks.push(resolve);
      this.child.stdin.write(command + "\n");
    });
  }

  post(name, form) {
    return fetch(this.address + name, { method: "POST", body: new URLSearchParams(form) });
  }

  // Waits until the server's own status reply satisfies `ok`.
  until(ok, what) {
    return until(async () => ok(await (await fetch(this.address + "status")).json()), what);
  }

  async quit() {
    if (this.child.exitCode === null) this.child.stdin.end("quit\n");
    assert.equal(await this.exited, 0, "test server exit status");
  }
}

let browser;
const servers = [];

before(async () => {
  mkdirSync(shotDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    // Playwright adds a fresh --user-data-dir of its own.
    args: [
      "--headless",
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1",
    ],
  });
});

after(async () => {
  for (const server of servers) await server.quit();
  await browser?.close();
});

async function serve(...flags) {
  const server = await Server.start(...flags);
  servers.push(server);
  return server;
}

// Opens the page. With a fake clock the poll timer fires only when the test
// moves the clock on (page.clock.runFor); the first refresh runs on its own.
// `calls` counts the page's requests as it makes them, and the status replies
// as the page takes them: {status, statusReplies, posts}.
async function open(server, { clock = true, device = laptop, holdFirstPoll = false } = {}) {
  const page = await (await browser.newContext(device)).newPage();
  page.scriptErrors = [];
  page.on("pageerror", (e) => page.scriptErrors.push(e.message));
  await page.addInitScript(() => {
    window.calls = { status: 0, statusSettled: 0, statusReplies: 0, posts: [] };
    const realFetch = window.fetch;
    window.fetch = async (url, options = {}) => {
      if (!String(url).startsWith("status")) {
        window.calls.posts.push(url);
        return realFetch(url, options);
      }
      window.calls.status++;
      let reply;
      try {
        reply = await realFetch(url, options);
      } finally {
        window.calls.statusSettled++;
      }
      // Counted just before the refresh goes on, in the same task.
      const json = reply.json.bind(reply);
      reply.json = async () => ((v) => (window.calls.statusReplies++, v))(await json());
      return reply;
    };
  });
  if (clock) {
    page.fakeClock = true;
    await page.clock.install({ time: 0 });
    await page.clock.pauseAt(10_000); // otherwise fake time flows on its own
  }
  let release = () => {};
  if (holdFirstPoll) {
    const held = new Promise((resolve) => (release = resolve));
    await page.route(statusURL, async (route) => route.continue(await held), { times: 1 });
  }
  await page.goto(server.address);
  return { page, release };
}

// What the page shows, in one look.
async function look(page) {
  assert.deepEqual(page.scriptErrors, [], "errors in the page's script");
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      log: $("log").textContent,
      banner: $("state").textContent,
      detail: $("detail").textContent,
      look: $("banner").className,
      title: document.title,
      error: $("error").textContent,
      fieldErrors: ["machine", "code", "relay"]
        .filter((id) => $(id + "-error").textContent).map((id) => `${id}: ${$(id + "-error").textContent}`)
        .join(),
      report: $("report").disabled ? "disabled" : "enabled",
      share: $("share").disabled ? "disabled" : "enabled",
      stop: $("stop").checkVisibility() ? ($("stop").disabled ? "disabled" : "shown") : "hidden",
      locked: $("locked").checkVisibility() ? "shown" : "hidden",
      highlighted: ["box1", "box2"].filter((id) => $(id).classList.contains("main")).join(),
      statusCalls: window.calls.status,
      statusReplies: window.calls.statusReplies,
      posts: window.calls.posts.join(),
    };
  });
}

// Waits until what the page shows includes `want`.
async function waitFor(page, want, what = JSON.stringify(want), ms = 5000) {
  let last;
  try {
    return await until(async () => {
      last = await look(page);
      const matches = ([k, v]) => (v instanceof RegExp ? v.test(last[k]) : last[k] === v);
      return Object.entries(want).every(matches) && last;
    }, what, ms);
  } catch (e) {
    e.message += `\nlast seen: ${JSON.stringify(last, null, 1)}`;
    throw e;
  }
}

// Zero serious or critical findings of axe-core in what the page shows now.
async function axeClean(page, state) {
  if (!(await page.evaluate(() => "axe" in window))) await page.addScriptTag({ path: axePath });
  const run = page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations
      .filter((v) => v.impact === "serious" || v.impact === "critical")
      .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`);
  });
  // axe-core waits on timers: a paused fake clock must be moved on for it.
  let finished = false;
  run.finally(() => (finished = true)).catch(() => {});
  while (page.fakeClock && !finished) await page.clock.runFor(1);
  const found = await run;
  assert.deepEqual(found, [], `axe-core in state "${state}"`);
}

// What the screen shows now, at each size.
async function shoot(page, state) {
  const size = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    await page.screenshot({ path: join(shotDir, `banner-${state}-${width}.png`) });
  }
  await page.setViewportSize(size);
}

// Stop lies wholly inside the viewport at each size, with the page at its
// top and scrolled to its end: no one has to look for it while a step runs.
async function stopInView(page, state) {
  const size = page.viewportSize();
  for (const [width, height] of sizes) {
    await page.setViewportSize({ width, height });
    for (const y of [0, 100_000]) {
      const box = await page.evaluate((y) => {
        window.scrollTo(0, y);
        const r = document.getElementById("stop").getBoundingClientRect();
        return { top: r.top, bottom: r.bottom, left: r.left, right: r.right,
          width: window.innerWidth, height: window.innerHeight };
      }, y);
      const inside = box.bottom > box.top && box.top >= 0 && box.bottom <= box.height &&
        box.left >= 0 && box.right <= box.width;
      assert.ok(inside, `${state} at ${width}x${height}, scrolled to ${y}: Stop at ` +
        JSON.stringify(box));
    }
  }
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.setViewportSize(size);
}

// The page's own words, everywhere but the log view (whose lines are the
// program's output): no word of the protocol underneath.
async function noJargon(page, state) {
  const text = await page.evaluate(() => {
    const main = document.querySelector("main").cloneNode(true);
    main.querySelector("#log").remove();
    return [main.textContent, document.getElementById("confirm").textContent, document.title]
      .join("\n");
  });
  assert.doesNotMatch(text, /relay|keepalive/i, `words of the protocol in state "${state}"`);
}

const nextPoll = (page) => page.clock.runFor(1500);

// Once the server shows what `ok` asks for, the page's next poll shows it too.
async function afterServer(page, server, ok, want) {
  await server.until(ok, JSON.stringify(want));
  await nextPoll(page);
  return waitFor(page, want);
}

const logHas = (text) => (status) => status.log.includes(text);
const ended = (status) => status.state !== "running";

// Ends the running action as `command` says ("finish" or "fail TEXT"). The
// server acknowledges before the action has returned, so the page's next
// poll is sent only once the server's own status shows the end.
async function endAction(page, server, command) {
  await server.send(command);
  await server.until(ended, `the action to end on "${command}"`);
  await nextPoll(page);
}

async function setFields(page, fields) {
  await page.evaluate((f) => {
    for (const [id, value] of Object.entries(f)) document.getElementById(id).value = value;
  }, fields);
}

const idleLocked = {
  report: "enabled", share: "disabled", stop: "hidden", locked: "shown", highlighted: "box1",
};
const idleUnlocked = {
  report: "enabled", share: "enabled", stop: "hidden", locked: "hidden", highlighted: "box2",
};
const running = { report: "disabled", share: "disabled", stop: "shown" };

describe("first look", () => {
  test("the waiting text stays until the first poll, which brings the banner", async () => {
    const server = await serve("--skip-step1");
    const { page, release } = await open(server, { holdFirstPoll: true });
    await waitFor(page, { ...idleLocked, log: "Waiting for your choice." }, "the markup");
    release();
    // With skip-step1 the first poll already unlocks step 2.
    const first = await waitFor(page, { ...idleUnlocked, log: "Tolvaris rescue abc1234-dirty\n\n" });
    assert.equal(first.error, "");
    assert.equal(await page.title(), "Step 1 done - Tolvaris rescue");
    assert.equal(await page.locator("small").textContent(),
      "Version abc1234-dirty. No router or machine password goes through this tool.");
  });

  test("an empty log leaves the waiting text in place", async () => {
    const server = await serve("--quiet", "--skip-step1");
    const { page } = await open(server);
    const shown = await waitFor(page, idleUnlocked, "the first poll");
    assert.equal(shown.log, "Waiting for your choice.");
  });

  test("polls at start and every 1500 ms, also while a poll is unanswered", async () => {
    const server = await serve();
    const { page } = await open(server);
    await waitFor(page, { statusCalls: 1, log: /Tolvaris rescue/ });
    await page.clock.runFor(1499);
    assert.equal((await look(page)).statusCalls, 1);
    await page.clock.runFor(1);
    assert.equal((await look(page)).statusCalls, 2);
    await page.route(statusURL, () => {}); // never answered
    await nextPoll(page);
    await nextPoll(page);
    assert.equal((await look(page)).statusCalls, 4);
  });
});

describe("fields", () => {
  const inputs = (page) => page.evaluate(() => ["machine", "code", "relay"].map((id) => {
    const input = document.getElementById(id);
    return [input.checkVisibility(), input.value];
  }));

  test("without a relay key only the machine number shows; all three are posted", async () => {
    const server = await serve("--relay-addrs=relay.test:8443");
    const { page } = await open(server);
    await waitFor(page, { log: /Tolvaris rescue/ });
    assert.deepEqual(await inputs(page), [[true, ""], [false, ""], [false, "relay.test:8443"]]);

    await page.fill("#machine", "7");
    await setFields(page, { code: "hidden code" });
    await page.press("#machine", "Enter");
    assert.equal((await look(page)).posts, "", "Enter posts nothing");

    const posted = page.waitForRequest((r) => r.method() === "POST");
    await page.click("#report");
    const request = await posted;
    const token = new URL(server.address).pathname.slice(1, -1);
    assert.equal(new URL(request.url()).pathname, `/${token}/report`);
    assert.equal(request.postData(), "machine=7&relay=relay.test%3A8443&code=hidden+code");
    assert.equal(request.headers()["content-type"],
      "application/x-www-form-urlencoded;charset=UTF-8");
    await afterServer(page, server, logHas("report started"),
      { log: /report started: machine=7 relay= key=\n/ });
    assert.ok(!(await page.content()).includes(token), "the token is not in the page text");
  });

  test("with a relay key both fields show; the support server is posted as typed", async () => {
    const addrs = `relay.test:8443, "a&b"<c>'d`;
    const server = await serve("--relay-key", `--relay-addrs=${addrs}`);
    const { page } = await open(server);
    await waitFor(page, { log: /Tolvaris rescue/ });
    assert.deepEqual(await inputs(page), [[true, ""], [true, ""], [true, addrs]]);
    assert.equal(await page.getAttribute("#code", "placeholder"), "given by support");

    await page.fill("#machine", "7");
    await page.fill("#code", validCode);
    await page.click("#report");
    const relay = `relay\\.test:8443,"a&b"<c>'d:22`;
    await afterServer(page, server, logHas("report started"), {
      log: new RegExp(`report started: machine=7 relay=${relay} ` +
        `key=${publicKeyOf("ABCDEFGHJKMNPQRSTUVW")}\n`),
    });
  });
});

describe("replies", () => {
  test("a 400 shows beside its field, focused and tied to it; a 409 from elsewhere shows", async () => {
    const server = await serve("--relay-key", "--relay-addrs=relay.test:8443");
    const { page } = await open(server);
    await waitFor(page, { ...idleLocked, statusCalls: 1 });
    const startElsewhere = async () => {
      const form = { machine: "7", relay: "relay.test:8443", code: validCode };
      assert.equal((await server.post("report", form)).status, 202);
    };
    const codeSentence = "Please enter the access code given by support. A code has 20 " +
      "letters and digits; dashes and spaces are optional; it has no 0, 1, I or O.";
    const machineSentence = "Please enter the machine number given by support. It is a number " +
      "from 1 to 50.";
    const cases = [
      { fields: { machine: "", code: validCode }, field: "machine", error: machineSentence },
      { fields: { machine: "51" }, field: "machine", error: machineSentence },
      { fields: { machine: "7", relay: " , " }, field: "relay",
        error: "Please enter the support server address." },
      { fields: { relay: "relay.test:8443", code: "ABC" }, field: "code", error: codeSentence },
    ];
    for (const c of cases) {
      await setFields(page, c.fields);
      const { statusCalls } = await look(page);
      await page.click("#report");
      await waitFor(page, { fieldErrors: `${c.field}: ${c.error}`, error: "",
        statusCalls: statusCalls + 1 }, c.error);
      const tie = await page.evaluate(() => {
        const el = document.activeElement;
        return [el.id, el.getAttribute("aria-invalid"),
          document.getElementById(el.getAttribute("aria-describedby"))?.textContent];
      });
      assert.deepEqual(tie, [c.field, "true", c.error], "focused and described by its error");
    }
    // Typing into the field clears its error.
    await page.type("#code", "X");
    assert.equal((await look(page)).fieldErrors, "");
    assert.equal(await page.getAttribute("#code", "aria-invalid"), null);

    await setFields(page, { code: validCode });
    await startElsewhere();
    await page.click("#report");
    // The refresh after the 409 shows the action started elsewhere.
    await waitFor(page, { ...running, error: "An action is already running." });

    await server.send("finish");
    const idle = await afterServer(page, server, ended, { ...idleUnlocked, highlighted: "",
      log: /Finished\.\n$/ });
    assert.equal(idle.error, "", "a change of state clears a stale error");
    await page.click("#report");
    await waitFor(page, { ...running, error: "" });
  });

  test("a double click sends one request and shows no error", async () => {
    const server = await serve();
    const { page } = await open(server);
    await waitFor(page, idleLocked);
    await page.fill("#machine", "7");
    await page.dblclick("#report");
    assert.equal((await look(page)).report, "disabled", "disabled at once");
    await server.until(logHas("report started"), "the action to start");
    // A second request, were one sent, would have its 409 by now.
    await nextPoll(page);
    const shown = await waitFor(page, { ...running, banner: /Step 1 for machine 7 is running/ });
    assert.equal(shown.posts, "report");
    assert.equal(shown.error, "");
    assert.equal(server.child.exitCode, null);
  });
});

describe("actions", () => {
  test("while an action runs both steps are disabled; Stop stays disabled until its reply", async () => {
    const server = await serve("--skip-step1");
    const { page } = await open(server);
    await waitFor(page, idleUnlocked);
    await page.fill("#machine", "3");
    await page.click("#share");
    await afterServer(page, server, logHas("share started"),
      { ...running, log: /share started: machine=3 / });

    await page.click("#stop");
    assert.equal((await look(page)).stop, "disabled");
    // The action has the stop but has not ended: a poll keeps Stop disabled.
    await afterServer(page, server, logHas("Undoing"),
      { ...running, stop: "disabled", log: /Undoing the changes\.\n$/ });

    await endAction(page, server, "finish");
    const done = await waitFor(page,
      { ...idleUnlocked, log: /Undoing the changes\.\nFinished\.\n$/ });
    assert.equal(await page.locator("#stop").isDisabled(), false, "Stop is enabled again");
    assert.equal(done.error, "");
  });

  // Before, the next step's box was highlighted while an earlier one ran again.
  for (const [button, box] of [["report", "box1"], ["share", "box2"]]) {
    test(`while ${button === "report" ? "step 1" : "step 2"} runs its box is highlighted`, async () => {
      const server = await serve("--skip-step1");
      const { page } = await open(server);
      await waitFor(page, idleUnlocked);
      await page.fill("#machine", "3");
      await page.click(`#${button}`);
      await afterServer(page, server, logHas("started"), { ...running, highlighted: box });
      await endAction(page, server, "finish");
      await waitFor(page, idleUnlocked);
    });
  }

  test("while a step runs the fields are read-only and a note says how to change them", async () => {
    const server = await serve("--relay-key", "--relay-addrs=relay.test:8443");
    const { page } = await open(server);
    await waitFor(page, idleLocked);
    const fields = () => page.evaluate(() => ({
      readOnly: ["machine", "code", "relay"].map((id) => document.getElementById(id).readOnly),
      note: document.getElementById("fields-note").checkVisibility(),
    }));
    assert.deepEqual(await fields(), { readOnly: [false, false, false], note: false });
    await page.fill("#machine", "7");
    await page.fill("#code", validCode);
    await page.click("#report");
    await afterServer(page, server, logHas("report started"), running);
    assert.deepEqual(await fields(), { readOnly: [true, true, true], note: true });
    assert.equal((await page.innerText("#fields-note")).trim(), "The running step keeps the " +
      "values it was started with. To change them, click Stop, then run the step again.");
    await page.focus("#code");
    await page.keyboard.type("X");
    assert.equal(await page.inputValue("#code"), validCode, "typing changes nothing");
    await axeClean(page, "fields read-only");
    await endAction(page, server, "finish");
    await waitFor(page, { report: "enabled" });
    assert.deepEqual(await fields(), { readOnly: [false, false, false], note: false });
  });

  // Replies to polls sent while an earlier one was unanswered, both asking
  // from the same offset: the first is taken while the action runs, the
  // second once it has ended; they reach the page in either order.
  for (const order of [["running", "ended"], ["ended", "running"]]) {
    test(`overlapping polls answered ${order.join(" then ")} show the end, each line once`, async () => {
      const server = await serve("--skip-step1");
      const { page } = await open(server);
      await waitFor(page, idleUnlocked);
      await page.fill("#machine", "3");
      await page.click("#share");
      await afterServer(page, server, logHas("share started"), running);

      const replies = {};
      await page.route(statusURL, async (route) => {
        const response = await route.fetch();
        const body = await response.json();
        replies[body.state === "running" ? "running" : "ended"] = { route, response };
      });
      await server.send("log One line.");
      await nextPoll(page);
      await until(() => replies.running, "the reply while running");
      await server.send("finish");
      await server.until(ended, "the action to end");
      await nextPoll(page);
      await until(() => replies.ended, "the reply once ended");

      let taken = (await look(page)).statusReplies;
      for (const which of order) {
        await replies[which].route.fulfill({ response: replies[which].response });
        await waitFor(page, { statusReplies: ++taken });
      }
      const shown = await waitFor(page, idleUnlocked);
      assert.match(shown.log, /share started: [^\n]*\nOne line\.\nFinished\.\n$/);
    });
  }

  test("a failed step 1 keeps step 2 locked; a finished one unlocks it", async () => {
    const server = await serve();
    const { page } = await open(server);
    await waitFor(page, idleLocked);
    await page.fill("#machine", "7");
    const outcomes = [
      { command: "fail The router does not answer.", then: idleLocked,
        log: /ERROR: The router does not answer\.\n$/ },
      { command: "finish", then: idleUnlocked, log: /Finished\.\n$/ },
    ];
    for (const o of outcomes) {
      await page.click("#report");
      await waitFor(page, running);
      await server.send(o.command);
      await afterServer(page, server, ended, { ...o.then, log: o.log });
    }
  });

  test("when the program ends the page says so, offers nothing and polls ever less", async () => {
    const server = await serve();
    const { page } = await open(server);
    await page.fill("#machine", "7");
    await page.click("#report");
    await waitFor(page, running);
    await server.quit();
    assert.equal((await look(page)).look, "");
    await nextPoll(page);
    const closed = await waitFor(page, {
      report: "disabled", share: "disabled", stop: "hidden", look: "closed",
      banner: "The program was closed. Support access has ended with it. Starting the program " +
        "again opens a new page: go on there.",
      title: "Closed - Tolvaris rescue",
    });
    await axeClean(page, "program closed");
    await shoot(page, "closed");
    // Backed off: from here, at most one try in every 10 s. The clock moves
    // in steps, each once the try it started has failed.
    const settled = () => page.evaluate(() => window.calls.statusSettled === window.calls.status);
    const pass = async (ms) => {
      for (let t = 0; t < ms; t += 1000) {
        await page.clock.runFor(1000);
        await until(settled, "the try to end");
      }
    };
    await pass(30_000);
    const from = (await look(page)).statusCalls;
    await pass(60_000);
    const tries = (await look(page)).statusCalls - from;
    assert.ok(tries >= 5 && tries <= 6, `${tries} tries in 60 s`);
    assert.ok(closed.statusCalls <= 3);
  });
});

describe("banner", () => {
  test("says each state of the steps, with waits, hints and run marks", async () => {
    const server = await serve();
    const { page } = await open(server);
    const see = async (state, want) => {
      const shown = await waitFor(page, want, state);
      await axeClean(page, state);
      await shoot(page, state);
      if (shown.stop === "shown") await stopInView(page, state);
      return shown;
    };
    await see("idle", { ...idleLocked, banner: "Enter what support gives you, then run step 1.",
      title: "Ready - Tolvaris rescue", look: "" });
    await page.fill("#machine", "7");
    assert.equal(await page.textContent("#report"), "Run step 1 for machine 7");
    await page.click("#report");
    await see("running", { ...running, banner: "Step 1 for machine 7 is running. Please wait.",
      title: "Step 1 running - Tolvaris rescue", highlighted: "box1" });

    await server.send("log Waiting for the network cable: please plug it in now...");
    await nextPoll(page);
    const cable = "Step 1 for machine 7: waiting for the network cable in the router's LAN port.";
    await waitFor(page, { banner: cable, detail: /^Waiting for 0:0\d \(at most 5 minutes\)\.$/ });
    await page.clock.runFor(60_000);
    // Polls answer on real time while the fake clock runs: the banner is
    // drawn again only by a poll sent once the minute is over.
    await nextPoll(page);
    await see("cable-wait", { banner: `${cable} Is the cable firmly in a LAN port of the ` +
      "router and in this computer?",
      detail: /^Waiting for 1:0\d \(at most 5 minutes\)\.$/ });

    await endAction(page, server, "fail no active network cable found");
    await see("failed", { ...idleLocked, look: "bad", title: "Step 1 failed - Tolvaris rescue",
      banner: "Step 1 failed: no active network cable found.",
      detail: "Check the instructions of the step, then run it again or tell support." });
    assert.equal(await page.getAttribute("#state", "aria-live"), "assertive");

    await page.click("#report");
    await waitFor(page, running);
    await endAction(page, server, "finish");
    await see("step1-done", { ...idleUnlocked, look: "good",
      banner: "Step 1 is done. Now do step 2 below." });

    await page.click("#share");
    await waitFor(page, { ...running, highlighted: "box2" });
    await server.send("log Sharing Internet on Ethernet ...");
    await nextPoll(page);
    const router = "Step 2 for machine 7: waiting for the router to take an address.";
    await waitFor(page, { banner: router, title: "Step 2 waiting for the router - Tolvaris rescue" });
    await page.clock.runFor(60_000);
    await nextPoll(page);
    await see("router-wait", { detail: /^Waiting for 1:0\d \(at most 3 minutes\)\.$/,
      banner: `${router} Is the cable in the WAN port? In the LAN port the router never shows up. ` +
        "If it is in the WAN port, unplug it there and plug it back in." });

    await endAction(page, server, "finish");
    const done = await see("finished", { ...idleUnlocked, look: "good", title: "Finished - Tolvaris rescue",
      banner: "Step 2 has ended and support access with it. Run a step again only if support asks you to." });
    // Each run is marked where it began; the log's own text stays as it was.
    // The start is the program's clock in the report header's form, the
    // same after a reload: what support reads in the report.
    const marks = () => page.$$eval("#log .run", (els) => els.map((e) => e.dataset.label));
    const stamp = "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ";
    const drawn = await marks();
    assert.equal(drawn.length, 3);
    assert.match(drawn.join("|"), new RegExp(`^Step 1, machine 7: started ${stamp}\\|` +
      `Step 1, machine 7: started ${stamp}\\|Step 2, machine 7: started ${stamp}$`));
    const whole = await (await fetch(server.address + "status")).json();
    assert.equal(done.log, whole.log);
    const last = await (await fetch(server.address + "status?offset=0")).json();
    assert.ok(drawn[2].endsWith(`started ${last.action.started}`), drawn[2]);
    await page.reload();
    await waitFor(page, { log: whole.log });
    assert.ok((await marks()).at(-1) === drawn[2], "the same start after a reload");
  });

  test("support access through a real relay: refused code, connected, Stop confirmation", async () => {
    const server = await serve("--relay-sshd");
    const { page } = await open(server, { clock: false });
    await page.fill("#machine", "7");
    await page.fill("#code", validCode); // well-formed, but the relay does not know it
    await page.click("#report");
    const retrying = await waitFor(page, { ...running, look: "warn",
      title: "Support cannot connect - Tolvaris rescue",
      banner: "The access code was refused: check it with support. It may have expired: ask " +
        "support for a new one.", detail: /^Trying again (in \d+ s|now)\.$/ }, "retrying", 15000);
    // The whole reply, log included (the stand-in action logs its access).
    const reply = await (await fetch(server.address + "status?offset=0")).json();
    assert.equal(reply.tunnel.phase, "retrying");
    assert.ok(!/ABCDEFGH/i.test(JSON.stringify(reply) + retrying.banner), "no code in the state");
    await axeClean(page, "retrying");
    await shoot(page, "retrying");
    await stopInView(page, "retrying");
    await noJargon(page, "retrying");
    await page.click("#stop"); // not connected: no question
    // Step 2 opens, as after any step 1 that was not a failure; the banner
    // says support never came in and leaves the choice to support.
    await waitFor(page, { ...idleUnlocked, highlighted: "", look: "warn",
      title: "Step 1 stopped - Tolvaris rescue",
      banner: "Step 1 was stopped before support could connect. Ask support whether to run " +
        "step 1 again with a new code or go on with step 2." }, "stopped before support");
    await axeClean(page, "stopped before support");
    await shoot(page, "stopped-early");

    await page.fill("#code", acceptedCode);
    await page.click("#report");
    // The banner in the words of the log line support follows.
    const connected = await waitFor(page, { ...running, look: "good",
      title: "Connected - Tolvaris rescue", highlighted: "box1",
      banner: "Connected: support can now access machine 7.",
      detail: "Click Stop to end the access at any time." }, "connected", 15000);
    assert.match(connected.log,
      /CONNECTED: support can now access machine 7\. Click Stop to end the access at any time\./);
    await axeClean(page, "connected");
    await shoot(page, "connected");
    await stopInView(page, "connected");

    await page.click("#stop");
    const dialog = page.locator("#confirm");
    assert.ok(await dialog.isVisible(), "Stop asks first");
    // Stop is the person's at any time, as the log says: the dialog only asks.
    assert.equal(await page.textContent("#confirm-text"),
      "End support's access to machine 7 now?");
    await axeClean(page, "confirmation");
    await shoot(page, "confirm");
    await page.click("#keep");
    assert.ok(!(await dialog.isVisible()));
    const calls = (await look(page)).statusReplies;
    await until(async () => (await look(page)).statusReplies > calls, "a poll to go by");
    await waitFor(page, { ...running, look: "good", posts: "report,stop,report" }, "still connected");
    await page.click("#stop");
    await page.click("#confirm-stop");
    await waitFor(page, { ...idleUnlocked, banner: "Step 1 is done. Now do step 2 below.",
      posts: "report,stop,report,stop" }, "stopped", 15000);
  });

  test("a machine number the code is not for: the relay refuses it and the page says so", async () => {
    const server = await serve("--relay-sshd");
    const { page } = await open(server, { clock: false });
    await page.fill("#machine", "8"); // the code is issued for machine 7
    await page.fill("#code", acceptedCode);
    await page.click("#report");
    await waitFor(page, { ...running, look: "warn", title: "Support cannot connect - Tolvaris rescue",
      banner: "Support's server refused this machine number for this access code. Check the " +
        "machine number with support.", detail: /^Trying again (in \d+ s|now)\.$/ },
    "machine refused", 15000);
    await axeClean(page, "machine refused");
    await shoot(page, "machine-refused");
    await stopInView(page, "machine refused");
    await noJargon(page, "machine refused");
    await page.click("#stop");
    await waitFor(page, { ...idleUnlocked, highlighted: "",
      banner: /^Step 1 was stopped before support could connect\./ }, "stopped", 15000);
  });

  test("a relay that stops answering: doubt within a keepalive period, then the loss", async () => {
    const keepalive = 2000; // the doubt after a quarter of it unanswered
    const handshake = 2000; // a try at the frozen relay fails after it
    const poll = 1500;
    const slack = 1000;
    const server = await serve("--relay-sshd", `--keepalive=${keepalive}`,
      `--handshake=${handshake}`);
    const { page } = await open(server, { clock: false });
    await page.fill("#machine", "7");
    await page.fill("#code", acceptedCode);
    await page.click("#report");
    await waitFor(page, { ...running, look: "good", title: "Connected - Tolvaris rescue" },
      "connected", 15000);

    await server.send("freeze");
    const frozen = Date.now();
    const left = (ms) => Math.max(1, frozen + ms - Date.now());
    // The next keepalive goes out within a period and is doubted a quarter
    // of one later; the page's next poll shows it.
    await waitFor(page, { ...running, look: "warn", title: "Checking the connection - Tolvaris rescue",
      banner: "Checking the connection to support…" },
    "the doubt", left(keepalive * 1.25 + poll + slack));
    await axeClean(page, "checking");
    await shoot(page, "checking");
    await stopInView(page, "checking");
    await noJargon(page, "checking");
    // Three periods without a word from the relay end the session.
    await waitFor(page, { ...running, look: "warn", title: "Connection lost - Tolvaris rescue",
      banner: "The connection to support was lost.", detail: /^Trying again (in \d+ s|now)\.$/ },
    "the loss", left(keepalive * 3 + poll + slack));
    await axeClean(page, "lost");
    await shoot(page, "lost");
    await stopInView(page, "lost");
    await noJargon(page, "lost");
    // The relay stays away: the tries after the loss fail too, and the
    // page still says the loss (the wait after the first failed try is
    // 4 s, twice the one after the loss).
    await waitFor(page, { ...running, look: "warn", title: "Connection lost - Tolvaris rescue",
      banner: "The connection to support was lost.", detail: /^Trying again in [34] s\.$/ },
    "the loss after a failed try", 2000 + handshake + 4000 + poll + slack);
    await noJargon(page, "lost, tried again");

    await server.send("thaw");
    await waitFor(page, { ...running, look: "good", banner: "Connected: support can now access machine 7." },
      "connected again", 20000);
    await page.click("#stop");
    await page.click("#confirm-stop");
    await waitFor(page, { ...idleUnlocked, banner: "Step 1 is done. Now do step 2 below." },
      "stopped", 15000);
  });

  test("machine number: no wheel or arrow changes; fields but not the code survive a reload", async () => {
    const server = await serve("--relay-key", "--relay-addrs=relay.test:8443");
    const { page } = await open(server);
    await waitFor(page, idleLocked);
    await page.fill("#machine", "7");
    await page.fill("#code", validCode);
    await page.fill("#relay", "other.test:8443");
    await page.hover("#machine");
    await page.mouse.wheel(0, 300);
    await page.press("#machine", "ArrowDown");
    await page.press("#machine", "ArrowUp");
    assert.equal(await page.inputValue("#machine"), "7");
    assert.equal(await page.textContent("#share"), "Run step 2 for machine 7");
    await page.reload();
    await waitFor(page, idleLocked);
    assert.deepEqual([await page.inputValue("#machine"), await page.inputValue("#code"),
      await page.inputValue("#relay")], ["7", "", "other.test:8443"]);
    const stored = await page.evaluate(() => JSON.stringify({ ...sessionStorage, ...localStorage }));
    assert.ok(!/abcd|ABCD/.test(stored), "the code is stored nowhere");
  });
});

describe("log view", () => {
  test("follows new lines within 8 px of the end and stays put further up", async () => {
    const server = await serve("--quiet");
    const { page } = await open(server);
    await server.send("lines 60");
    await nextPoll(page);
    await waitFor(page, { log: /Line 60 of/ });
    const metrics = () => page.evaluate(() => {
      const v = document.getElementById("log");
      const gap = v.scrollHeight - v.clientHeight - v.scrollTop;
      return { top: v.scrollTop, gap, scrolls: v.scrollHeight > v.clientHeight };
    });
    const start = await metrics();
    assert.ok(start.scrolls, "the log overflows its view");
    assert.equal(start.gap, 0, "a view at its end follows the first lines");

    let last = 60;
    for (const [up, follows] of [[0, true], [8, true], [9, false], [120, false]]) {
      await page.evaluate((d) => {
        const v = document.getElementById("log");
        v.scrollTop = v.scrollHeight - v.clientHeight - d;
      }, up);
      const before = await metrics();
      assert.equal(before.gap, up);
      last += 3;
      await server.send("lines 3");
      await nextPoll(page);
      await waitFor(page, { log: new RegExp(`Line ${last} of`) });
      const after = await metrics();
      if (follows) assert.equal(after.gap, 0, `${up} px up: follows`);
      else assert.equal(after.top, before.top, `${up} px up: stays`);
    }
  });

  // Each run's start is drawn as a mark in the view: a view at its end
  // before the mark and the run's first lines is at its end after them.
  test("follows its newest lines into a second and a third run", async () => {
    const server = await serve("--quiet");
    const { page } = await open(server);
    await page.fill("#machine", "7");
    await server.send("lines 60");
    await nextPoll(page);
    await waitFor(page, { log: /Line 60 of/ });
    const gap = () => page.evaluate(() => {
      const v = document.getElementById("log");
      return { gap: v.scrollHeight - v.clientHeight - v.scrollTop,
        marks: v.querySelectorAll(".run").length };
    });
    assert.equal((await gap()).gap, 0);
    let last = 60;
    for (const run of [1, 2, 3]) {
      await page.click("#report");
      await afterServer(page, server, logHas(`report started`), running);
      await waitFor(page, { log: new RegExp(`(report started[^]*){${run}}`) });
      assert.deepEqual(await gap(), { gap: 0, marks: run }, `run ${run}: its mark and first line`);
      last += 3;
      await server.send("lines 3");
      await nextPoll(page);
      await waitFor(page, { log: new RegExp(`Line ${last} of`) });
      assert.equal((await gap()).gap, 0, `run ${run}: new lines`);
      await endAction(page, server, "finish");
      await waitFor(page, { report: "enabled", log: /Finished\.\n$/ });
      assert.equal((await gap()).gap, 0, `run ${run}: its end`);
    }
  });

  test("is reachable by keyboard and labelled; new lines are appended", async () => {
    const server = await serve();
    const { page } = await open(server);
    await waitFor(page, { log: /Tolvaris rescue/ });
    const first = await page.evaluateHandle(() => document.getElementById("log").firstChild);
    await server.send("log one more line");
    await nextPoll(page);
    await waitFor(page, { log: /Tolvaris rescue abc1234-dirty\n\none more line\n$/ });
    assert.ok(await first.evaluate((n) => n.isConnected && n.data.startsWith("Tolvaris")),
      "the text shown before is still the same node");
    const tabs = [];
    for (let i = 0; i < 8; i++) {
      await page.keyboard.press("Tab");
      tabs.push(await page.evaluate(() => document.activeElement.id));
    }
    assert.ok(tabs.includes("log"), `tab order: ${tabs}`);
    await page.focus("#log");
    const label = await page.evaluate(() => {
      const log = document.getElementById("log");
      return [log.getAttribute("role"), log.getAttribute("aria-label"), getComputedStyle(log).outlineStyle];
    });
    assert.deepEqual(label, ["log", "Progress log", "solid"]);
  });

  test("a selection in the log survives polls that bring nothing new", async () => {
    const server = await serve();
    const { page } = await open(server);
    await waitFor(page, { log: /Tolvaris rescue/ });
    const selected = () => page.evaluate(() => String(window.getSelection()));
    await page.evaluate(() => window.getSelection().selectAllChildren(document.getElementById("log")));
    assert.match(await selected(), /Tolvaris rescue/);
    await nextPoll(page);
    await waitFor(page, { statusReplies: 2 });
    assert.match(await selected(), /Tolvaris rescue/);
  });
});

describe("screenshots", () => {
  test("idle, running and step 1 finished at laptop and phone width", async () => {
    const server = await serve("--relay-key", "--relay-addrs=relay.example.net:8443");
    // Real timers here: the pages follow on their own polls.
    const pages = [];
    for (const [name, device] of [["laptop", laptop], ["phone", phone]]) {
      const { page } = await open(server, { clock: false, device });
      pages.push({ name, page });
    }
    const shoot = async (state, want) => {
      for (const { name, page } of pages) {
        await waitFor(page, want);
        await page.screenshot({ path: join(shotDir, `${state}-${name}.png`), fullPage: true });
      }
    };
    await shoot("idle", { ...idleLocked, log: /Tolvaris rescue/ });

    const { page } = pages[0];
    await page.fill("#machine", "12");
    await page.fill("#code", validCode);
    await page.click("#report");
    await server.until(logHas("report started"), "the action to start");
    for (const line of [
      "Waiting for a network cable on a LAN port of the router...",
      "Cable found on Ethernet: 192.168.2.129/24 set.",
      "Router 192.168.2.120: port 22 open, port 443 open, port 80 closed",
      "A long line without spaces: " + "0123456789abcdef".repeat(10),
    ]) await server.send(`log ${line}`);
    await shoot("running", { ...running, log: /0123456789abcdef\n$/ });

    await server.send("finish");
    // With a relay key, a step 1 that ended without support is no step 1 done.
    await shoot("step1-finished", { ...idleUnlocked, highlighted: "", log: /Finished\.\n$/ });
  });
});
