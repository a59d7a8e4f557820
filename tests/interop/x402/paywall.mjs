// A resource server with the reference x402 express middleware: GET <path> (default /report)
// costs the given price in USDC on eip155:84532, paid to payTo, verified and settled by the
// given facilitator.
// Usage: node paywall.mjs '{"facilitator":"http://...","payTo":"0x...","price":"$0.01","port":0}'
// Prints one JSON line {"url": ...} once the middleware has synchronised with the facilitator.
import express from 'express';
import { listenAndAnnounce } from './announce.mjs';
import { paymentMiddleware, x402ResourceServer } from '@x402/express';
import { HTTPFacilitatorClient } from '@x402/core/server';
import { ExactEvmScheme } from '@x402/evm/exact/server';

const { facilitator, payTo, price = '$0.01', port = 0, path = '/report' } = JSON.parse(process.argv[2]);
const server402 = new x402ResourceServer(new HTTPFacilitatorClient({ url: facilitator }))
  .register('eip155:84532', new ExactEvmScheme());
const routes = {
  [`GET ${path}`]: {
    accepts: { scheme: 'exact', network: 'eip155:84532', payTo, price },
    description: 'Daily report',
    mimeType: 'application/json',
  },
};
const app = express();
app.use(paymentMiddleware(routes, server402));
app.get(path, (_req, res) => res.json({ report: 'ok' }));
app.get('/free', (_req, res) => res.json({ free: true }));
// The middleware synchronises with the facilitator in the background; answer only after it did.
await server402.initialize();
listenAndAnnounce(app, port);
