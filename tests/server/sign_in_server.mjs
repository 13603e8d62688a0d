// The real sync server for the sign-in tests: a server of its own on a private cluster in a
// fresh folder, its setup code read with the admin command, signed requests as a device makes
// them, and headless Chromium with a DevTools virtual authenticator in place of a security key.
import { execFile, spawn } from "node:child_process";
import crypto from "node:crypto";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import https from "node:https";
import os from "node:os";
import path from "node:path";
import tls from "node:tls";
import { promisify } from "node:util";
import puppeteer from "puppeteer-core";

const serverBinary = process.env.KIVO_SYNC_SERVER_BINARY;
// Read when a request is signed; a browser alone needs none.
let protocolLabels;
const labels = () =>
  (protocolLabels ??= JSON.parse(readFileSync(process.env.KIVO_SYNC_LABELS, "utf8")));
const run = promisify(execFile);

export const base64url = (bytes) => Buffer.from(bytes).toString("base64url");
const sha256Hex = (bytes) => crypto.createHash("sha256").update(bytes).digest("hex");

export function uuidv7() {
  const bytes = crypto.randomBytes(16);
  bytes.writeUIntBE(Date.now(), 0, 6);
  bytes[6] = (bytes[6] & 0x0f) | 0x70;
  bytes[8] = (bytes[8] & 0x3f) | 0x80;
  const hex = bytes.toString("hex");
  return [hex.slice(0, 8), hex.slice(8, 12), hex.slice(12, 16), hex.slice(16, 20), hex.slice(20)]
    .join("-");
}

// The key envelope naming `accountKey`'s public half and signed by it, as a device that holds
// the account's keys stores it: bound to replace revision `parent`, with the digest of the
// recovery `locator` when one is given; the label, "envelope", a newline, then the members
// without the signature, keys sorted (the envelope's values are all flat).
export function signEnvelope(envelope, accountKey, { parent = 0, locator } = {}) {
  const accountPublicKey = accountKey.publicKey.export({ format: "jwk" }).x;
  const members = { ...envelope, accountPublicKey, parentRevision: parent };
  if (locator !== undefined)
    members.recoveryLocatorDigest = crypto.createHash("sha256").update(locator).digest("hex");
  delete members.signature;
  return { ...members, signature: proofSignature("envelope", members, accountKey) };
}

// The account key's signature of a flat record of that kind.
function proofSignature(kind, record, accountKey) {
  const sorted = Object.fromEntries(Object.entries(record).sort(([a], [b]) => (a < b ? -1 : 1)));
  const text = `${labels().accountProof}${kind}\n${JSON.stringify(sorted)}`;
  return base64url(crypto.sign(null, Buffer.from(text), accountKey.privateKey));
}

// The body that presents `device`'s certificate, signed with the account key.
export function certificateBody(accountId, device, accountKey) {
  const certificate = {
    version: 1, accountId, deviceId: device.id, signingKey: device.record.signingKey,
    issuedAt: Date.now(),
  };
  return { certificate, signature: proofSignature("device", certificate, accountKey) };
}

// A device: its id, its Ed25519 signing key and its X25519 transfer key, and the `Device`
// record it sends.
export function newDevice() {
  const signing = crypto.generateKeyPairSync("ed25519");
  const transfer = crypto.generateKeyPairSync("x25519");
  const id = uuidv7();
  return {
    id,
    signingKey: signing.privateKey,
    record: {
      deviceId: id,
      signingKey: signing.publicKey.export({ format: "jwk" }).x,
      transferKey: transfer.publicKey.export({ format: "jwk" }).x,
      encryptedName: "AA",
    },
  };
}

export class SyncServer {
  static async start({ args = [] } = {}) {
    const folder = mkdtempSync(path.join(os.tmpdir(), "kivo-sign-in-"));
    // Started as root the server runs as its data folder's owner, never as root: the folder is
    // given to "postgres", as whom the administration commands run too.
    if (process.getuid() === 0) {
      const fs = await import("node:fs");
      const { stdout } = await run("/usr/bin/id", ["-u", "postgres"]);
      const { stdout: group } = await run("/usr/bin/id", ["-g", "postgres"]);
      fs.chownSync(folder, Number(stdout.trim()), Number(group.trim()));
    }
    const server = new SyncServer(folder);
    server.process = spawn(serverBinary,
      ["run", "--data-dir", folder, "--listen", "127.0.0.1:0", ...args],
      { stdio: ["ignore", "pipe", "pipe"] });
    server.output = "";
    server.process.stdout.on("data", (data) => { server.output += data; });
    server.process.stderr.on("data", (data) => { server.output += data; });
    const ready = path.join(folder, "server.json");
    for (let waited = 0; !existsSync(ready); waited += 100) {
      if (waited > 90_000 || server.process.exitCode !== null)
        throw new Error(`the server did not start:\n${server.output}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
    server.ready = JSON.parse(readFileSync(ready, "utf8"));
    server.ca = readFileSync(server.ready.caFile);
    return server;
  }

  constructor(folder) {
    this.folder = folder;
  }

  get publicUrl() {
    return this.ready.publicUrl;
  }

  async stop() {
    if (this.process.exitCode === null) {
      const exited = new Promise((resolve) => this.process.on("exit", resolve));
      this.process.kill("SIGTERM");
      await exited;
    }
    rmSync(this.folder, { recursive: true, force: true });
  }

  // An administration command on this server's folder: {status, stdout, stderr}.
  async admin(...args) {
    try {
      const command = [serverBinary, ...args, "--data-dir", this.folder];
      const asOwner = process.getuid() === 0 ? ["/usr/sbin/runuser", "-u", "postgres", "--"] : [];
      const [program, ...rest] = [...asOwner, ...command];
      const { stdout, stderr } = await run(program, rest);
      return { status: 0, stdout, stderr };
    } catch (error) {
      return { status: error.code, stdout: error.stdout, stderr: error.stderr };
    }
  }

  // One request over TLS, trusting only the server's own CA: {status, headers, body}.
  request(method, target, { body, headers = {} } = {}) {
    const payload = body === undefined ? undefined : Buffer.from(JSON.stringify(body));
    return new Promise((resolve, reject) => {
      const request = https.request({
        host: "127.0.0.1",
        port: this.ready.port,
        servername: "localhost",
        ca: this.ca,
        method,
        path: target,
        headers: {
          ...(payload ? { "Content-Type": "application/json" } : {}),
          Accept: "application/json",
          ...headers,
        },
      }, (response) => {
        const chunks = [];
        response.on("data", (chunk) => chunks.push(chunk));
        response.on("end", () => {
          const text = Buffer.concat(chunks).toString("utf8");
          let parsed = text;
          try { parsed = JSON.parse(text); } catch { /* a page */ }
          resolve({ status: response.statusCode, headers: response.headers, body: parsed });
        });
      });
      request.on("error", reject);
      request.end(payload);
    });
  }

  // A request signed by `device` with `token` as its bearer, as the client signs it; `skew`
  // milliseconds added to the device's clock.
  signed(device, token, method, target, body, { skew = 0 } = {}) {
    const payload = body === undefined ? "" : JSON.stringify(body);
    const time = String(Date.now() + skew);
    const nonce = uuidv7();
    const canonical = [labels().request, method, target, time, nonce, sha256Hex(token),
      sha256Hex(payload)].join("\n");
    const signature = crypto.sign(null, Buffer.from(canonical), device.signingKey);
    return this.request(method, target, {
      body,
      headers: {
        Authorization: `Bearer ${token}`,
        "X-Morvelin-Time": time,
        "X-Morvelin-Nonce": nonce,
        "X-Morvelin-Signature": base64url(signature),
        "X-Morvelin-Protocol": String(labels().limits.oldestAppProtocol),
      },
    });
  }

  begin(kind, device, provisioningToken) {
    const body = { kind, device: device.record };
    if (provisioningToken !== undefined) body.provisioningToken = provisioningToken;
    return this.request("POST", "/v1/auth/begin", { body });
  }

  exchange(device, code, options) {
    return this.signed(device, code, "POST", "/v1/auth/exchange", { code }, options);
  }

  // The SHA-256 of the server certificate's public key, which Chromium is told to accept (the
  // CA is the server's own): the page is then a secure context, as passkeys need.
  publicKeyHash() {
    return publicKeyHashOf(this.ready.port, this.ca);
  }
}

// The SHA-256 of the public key of the certificate the server on 127.0.0.1:`port` shows,
// trusting only `ca`.
export async function publicKeyHashOf(port, ca) {
  const certificate = await new Promise((resolve, reject) => {
    const socket = tls.connect({ host: "127.0.0.1", port, servername: "localhost", ca }, () => {
      resolve(socket.getPeerX509Certificate());
      socket.end();
    });
    socket.on("error", reject);
  });
  const spki = certificate.publicKey.export({ type: "spki", format: "der" });
  return crypto.createHash("sha256").update(spki).digest("base64");
}

// `options` are added to puppeteer's (its time limits on a loaded machine, say).
export async function launchBrowser(server, options = {}) {
  const chromium = (await run("sh", ["-c", "command -v chromium"])).stdout.trim();
  const args = ["--headless=new", "--disable-gpu", "--mute-audio",
    `--ignore-certificate-errors-spki-list=${await server.publicKeyHash()}`];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return puppeteer.launch({ executablePath: chromium, headless: true, args, ...options });
}

// A browser tab with a virtual authenticator that holds passkeys (those given: another device
// that has the passkey, as a synced one) and answers at once, as a person touching a security
// key would.
// `options` change the authenticator's (a key without a PIN: {isUserVerified: false}).
export async function authenticatorPage(browser, passkeys = [], options = {}) {
  const page = await browser.newPage();
  const devtools = await page.createCDPSession();
  await devtools.send("WebAuthn.enable");
  const { authenticatorId } = await devtools.send("WebAuthn.addVirtualAuthenticator", {
    options: {
      protocol: "ctap2",
      transport: "usb",
      hasResidentKey: true,
      hasUserVerification: true,
      isUserVerified: true,
      automaticPresenceSimulation: true,
      ...options,
    },
  });
  for (const credential of passkeys)
    await devtools.send("WebAuthn.addCredential", { authenticatorId, credential });
  const passkeysNow = async () =>
    (await devtools.send("WebAuthn.getCredentials", { authenticatorId })).credentials;
  return { page, devtools, authenticatorId, passkeys: passkeysNow };
}

// Opens the flow's sign-in page and presses its button: the application's link the page
// hands back, or the error code it shows.
export async function passkeyCeremony(page, url, { button, timeout = 20_000 } = {}) {
  await page.goto(url);
  await page.waitForSelector("#action:not([hidden])");
  if (button) {
    const text = await page.$eval("#action", (element) => element.textContent);
    if (text !== button) throw new Error(`the page offers "${text}", not "${button}"`);
  }
  await page.click("#action");
  try {
    await page.waitForFunction(() => !document.getElementById("continue").hidden ||
      document.getElementById("status").dataset.error, { timeout });
  } catch (error) {
    const shown = await page.$eval("#status", (element) => element.textContent);
    throw new Error(`the page ended nowhere, showing "${shown}": ${error.message}`);
  }
  return page.evaluate(() => ({
    link: document.getElementById("continue").hidden ? null
      : document.getElementById("continue").getAttribute("href"),
    error: document.getElementById("status").dataset.error || null,
  }));
}
