// A headless Chromium driven through the DevTools protocol over a pipe (--remote-debugging-pipe:
// JSON messages ended by a NUL byte on descriptors 3 and 4), so no WebSocket client is needed.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import os from "node:os";
import path from "node:path";

export function chromiumBinary() {
  return process.env.CHROMIUM || "/usr/bin/chromium";
}

export class Browser {
  static async launch() {
    const profile = mkdtempSync(path.join(os.tmpdir(), "tolvan-chromium-"));
    const args = [
      "--headless=new", "--remote-debugging-pipe", `--user-data-dir=${profile}`,
      "--no-first-run", "--no-default-browser-check", "--disable-gpu", "--disable-extensions",
      "--disable-dev-shm-usage", "--disable-background-networking", "--disable-sync",
      "--hide-scrollbars", "--mute-audio", "--password-store=basic", "about:blank",
    ];
    // Chromium refuses to run as root with its sandbox.
    if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
    const child = spawn(chromiumBinary(), args, { stdio: ["ignore", "ignore", "pipe", "pipe", "pipe"] });
    const browser = new Browser(child, profile);
    await browser.send("Browser.getVersion");
    return browser;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
    this.stderr = "";
    child.stderr.on("data", (d) => { this.stderr = (this.stderr + d).slice(-4000); });
    let buffer = Buffer.alloc(0);
    child.stdio[4].on("data", (chunk) => {
      buffer = Buffer.concat([buffer, chunk]);
      for (let end; (end = buffer.indexOf(0)) >= 0;) {
        const message = JSON.parse(buffer.subarray(0, end).toString("utf8"));
        buffer = buffer.subarray(end + 1);
        this.dispatch(message);
      }
    });
    child.on("error", (e) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`cannot start ${chromiumBinary()} (scripts/setup installs it): ${e.message}`));
      }
      this.pending.clear();
    });
    child.on("exit", (code) => {
      for (const { reject } of this.pending.values()) {
        reject(new Error(`chromium exited (${code}): ${this.stderr}`));
      }
      this.pending.clear();
    });
  }

  dispatch(message) {
    if (message.id !== undefined) {
      const waiter = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiter) return;
      if (message.error) waiter.reject(new Error(`${waiter.method}: ${message.error.message}`));
      else waiter.resolve(message.result);
      return;
    }
    for (const listener of [...this.listeners]) listener(message);
  }

  send(method, params = {}, sessionId = undefined) {
    const id = this.nextId++;
    const message = { id, method, params };
    if (sessionId) message.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.child.stdio[3].write(JSON.stringify(message) + "\0");
    });
  }

  /// The first event `method` (of `sessionId`, when given) for which `accept` holds.
  waitFor(method, accept = () => true, limitMs = 15000, sessionId = undefined) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.listeners = this.listeners.filter((l) => l !== listener);
        reject(new Error(`no ${method} within ${limitMs} ms`));
      }, limitMs);
      const listener = (m) => {
        if (m.method !== method || (sessionId && m.sessionId !== sessionId)) return;
        if (!accept(m.params)) return;
        clearTimeout(timer);
        this.listeners = this.listeners.filter((l) => l !== listener);
        resolve(m.params);
      };
      this.listeners.push(listener);
    });
  }

  async newPage() {
    const { targetId } = await this.send("Target.createTarget", { url: "about:blank" });
    const { sessionId } = await this.send("Target.attachToTarget", { targetId, flatten: true });
    const page = new Page(this, sessionId);
    await page.send("Page.enable");
    await page.send("Runtime.enable");
    return page;
  }

  async close() {
    const exited = new Promise((r) => this.child.once("exit", r));
    try {
      await this.send("Browser.close");
    } catch {
      this.child.kill("SIGKILL");
    }
    await Promise.race([exited, new Promise((r) => setTimeout(r, 5000))]);
    if (this.child.exitCode === null) this.child.kill("SIGKILL");
    rmSync(this.profile, { recursive: true, force: true });
  }
}

export class Page {
  constructor(browser, sessionId) {
    this.browser = browser;
    this.sessionId = sessionId;
    this.errors = [];
    browser.listeners.push((m) => {
      if (m.sessionId !== sessionId) return;
      if (m.method === "Runtime.exceptionThrown") this.errors.push(m.params.exceptionDetails);
    });
  }

  send(method, params = {}) {
    return this.browser.send(method, params, this.sessionId);
  }

  waitFor(method, accept, limitMs) {
    return this.browser.waitFor(method, accept, limitMs, this.sessionId);
  }

  async goto(url) {
    const loaded = this.waitFor("Page.loadEventFired");
    const { errorText } = await this.send("Page.navigate", { url });
    if (errorText) throw new Error(`navigation to ${url} failed: ${errorText}`);
    await loaded;
  }

  /// The value of a JavaScript expression in the page (awaited when it is a promise).
  async eval(expression) {
    const { result, exceptionDetails } = await this.send("Runtime.evaluate", {
      expression, returnByValue: true, awaitPromise: true,
    });
    if (exceptionDetails) {
      throw new Error(`${expression}: ${exceptionDetails.exception?.description || exceptionDetails.text}`);
    }
    return result.value;
  }

  /// Polls `expression` until it is truthy; returns its value.
  async until(expression, limitMs = 15000) {
    const until = Date.now() + limitMs;
    for (;;) {
      const value = await this.eval(expression);
      if (value) return value;
      if (Date.now() > until) throw new Error(`still false after ${limitMs} ms: ${expression}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  }

  /// Types text into the focused element as a keyboard would.
  async type(text) {
    await this.send("Input.insertText", { text });
  }

  async press(key) {
    const keys = {
      Enter: { key: "Enter", code: "Enter", windowsVirtualKeyCode: 13, text: "\r" },
      Tab: { key: "Tab", code: "Tab", windowsVirtualKeyCode: 9 },
      Space: { key: " ", code: "Space", windowsVirtualKeyCode: 32, text: " " },
    };
    const k = keys[key];
    await this.send("Input.dispatchKeyEvent", { type: "keyDown", ...k });
    await this.send("Input.dispatchKeyEvent", { type: "keyUp", ...k, text: undefined });
  }

  async click(selector) {
    const box = await this.eval(`(() => {
      const el = document.querySelector(${JSON.stringify(selector)});
      if (!el) return null;
      el.scrollIntoView({block: "center"});
      const r = el.getBoundingClientRect();
      return {x: r.x + r.width / 2, y: r.y + r.height / 2};
    })()`);
    if (!box) throw new Error("nothing to click at " + selector);
    for (const type of ["mousePressed", "mouseReleased"]) {
      await this.send("Input.dispatchMouseEvent", { type, x: box.x, y: box.y, button: "left", clickCount: 1 });
    }
  }

  async viewport(width, height, mobile = false) {
    await this.send("Emulation.setDeviceMetricsOverride", {
      width, height, deviceScaleFactor: 1, mobile,
    });
  }

  async screenshot() {
    const { data } = await this.send("Page.captureScreenshot", { format: "png" });
    return Buffer.from(data, "base64");
  }
}
