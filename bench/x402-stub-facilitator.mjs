// A stand-in facilitator for the paywall figures. /supported names exact on eip155:84532
// (version 2), enough for a reference paywall to start and answer unpaid requests. /verify and
// /settle take DELAY_MS each (default 0) and then find every payment valid and settled, with
// a made-up transaction; they check nothing, so every call it gets is one the paywall let
// through. GET /stats tells the calls so far by payer: {"verify":{addr:n},"settle":{addr:n}}.
// Prints {"url"} when listening.
// Usage: node x402-stub-facilitator.mjs [DELAY_MS]
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';

const delay = Number(process.argv[2] ?? 0);
const supported = JSON.stringify({
  kinds: [{ x402Version: 2, scheme: 'exact', network: 'eip155:84532' }],
  extensions: [],
  signers: {},
});
const calls = { verify: {}, settle: {} };

function payerOf(body) {
  try {
    const from = JSON.parse(body).paymentPayload.payload.authorization.from;
    return typeof from === 'string' ? from.toLowerCase() : '?';
  } catch {
    return '?';
  }
}

const server = createServer((req, res) => {
  const json = (status, value) =>
    res.writeHead(status, { 'Content-Type': 'application/json' }).end(JSON.stringify(value));
  if (req.url === '/supported') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(supported);
    return;
  }
  if (req.url === '/stats') {
    json(200, calls);
    return;
  }
  const op = req.url === '/verify' ? 'verify' : req.url === '/settle' ? 'settle' : '';
  if (!op || req.method !== 'POST') {
    res.writeHead(404).end();
    return;
  }
  let body = '';
  req.setEncoding('utf8');
  req.on('data', (chunk) => (body += chunk));
  req.on('end', () => {
    const payer = payerOf(body);
    calls[op][payer] = (calls[op][payer] ?? 0) + 1;
    setTimeout(() => {
      if (op === 'verify') {
        json(200, { isValid: true, payer });
      } else {
        json(200, {
          success: true,
          payer,
          transaction: '0x' + randomBytes(32).toString('hex'),
          network: 'eip155:84532',
        });
      }
    }, delay);
  });
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}` }) + '\n');
});
process.on('SIGTERM', () => {
  server.close(() => process.exit(0));
  server.closeAllConnections();
});
