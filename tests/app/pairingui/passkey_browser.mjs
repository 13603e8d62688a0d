// A person's browser for the sign-in page: headless Chromium with a DevTools virtual
// authenticator that holds the passkeys of the file given (those another computer made, as a
// synced passkey would be), and the ones it holds afterwards written back. Presses the page's
// button and prints the link the page hands back.
//
//   node passkey_browser.mjs URL CA-FILE PASSKEYS-FILE
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import {
  authenticatorPage, launchBrowser, passkeyCeremony, publicKeyHashOf,
} from "../../server/sign_in_server.mjs";

const [url, caFile, passkeysFile] = process.argv.slice(2);
// A loaded machine starts Chromium and runs the ceremony slowly; nothing here waits on a clock
// but these limits.
const limit = 180_000;
const ca = readFileSync(caFile);
const port = Number(new URL(url).port);
const browser = await launchBrowser({ publicKeyHash: () => publicKeyHashOf(port, ca) },
  { timeout: limit, protocolTimeout: limit });
try {
  const known = existsSync(passkeysFile) ? JSON.parse(readFileSync(passkeysFile, "utf8")) : [];
  const tab = await authenticatorPage(browser, known);
  tab.page.setDefaultTimeout(limit);
  const { link, error } = await passkeyCeremony(tab.page, url, { timeout: limit });
  if (!link) throw new Error(`the sign-in page ended with ${error}`);
  writeFileSync(passkeysFile, JSON.stringify(await tab.passkeys()), { mode: 0o600 });
  process.stdout.write(`${link}\n`);
} finally {
  await browser.close();
}
