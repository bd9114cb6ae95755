// Loads one page in headless Chromium and prints, as one JSON line, what the
// browser reports about the connection: the TLS protocol and key-exchange
// group from the DevTools protocol's security details, the status and body.
// Usage: node chromium_hybrid.mjs URL
// The name example.com is resolved to 127.0.0.1 and certificate errors are
// ignored by the network stack itself (the server runs with certificates of a
// test CA), so the browser never refuses a handshake.
import { chromium } from "playwright-core";

const url = process.argv[2];
const browser = await chromium.launch({
  executablePath: "/usr/bin/chromium",
  args: [
    "--no-sandbox",
    "--host-resolver-rules=MAP example.com 127.0.0.1",
    "--ignore-certificate-errors",
    "--disable-http2",
  ],
  timeout: 60_000,
});
try {
  const context = await browser.newContext();
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const documentResponse = new Promise((resolve) => {
    cdp.on("Network.responseReceived", (event) => {
      if (event.type === "Document") resolve(event.response);
    });
  });
  const response = await page.goto(url, { timeout: 30_000 });
  const details = (await documentResponse).securityDetails ?? {};
  console.log(JSON.stringify({
    status: response.status(),
    protocol: details.protocol ?? null,
    keyExchangeGroup: details.keyExchangeGroup ?? null,
    body: await response.text(),
  }));
} finally {
  await browser.close();
}
