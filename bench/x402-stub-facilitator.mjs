// A facilitator that only answers /supported (exact on eip155:84532, version 2): enough for a
// reference paywall to start and answer unpaid requests. Prints {"url"} when listening.
import { createServer } from 'node:http';

const supported = JSON.stringify({
  kinds: [{ x402Version: 2, scheme: 'exact', network: 'eip155:84532' }],
  extensions: [],
  signers: {},
});
const server = createServer((req, res) => {
  if (req.url === '/supported') {
    res.writeHead(200, { 'Content-Type': 'application/json' }).end(supported);
  } else {
    res.writeHead(404).end();
  }
});
server.listen(0, '127.0.0.1', () => {
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${server.address().port}` }) + '\n');
});
process.on('SIGTERM', () => server.close(() => process.exit(0)));
