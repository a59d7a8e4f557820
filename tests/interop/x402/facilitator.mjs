// A local x402 facilitator: the reference facilitator logic (exact scheme, EIP-3009) over HTTP,
// settling on the chain of chain.mjs with a funded key. Settlements go one at a time through a
// queue: the reference logic sends concurrent settlements from its one account with clashing
// transaction nonces. Verification stays concurrent.
// Usage: node facilitator.mjs '{"rpc":"http://127.0.0.1:N","key":"0x..."}'
// Prints one JSON line {"url": ...} when listening on 127.0.0.1.
import express from 'express';
import { listenAndAnnounce } from './announce.mjs';
import { x402Facilitator } from '@x402/core/facilitator';
import { registerExactEvmScheme } from '@x402/evm/exact/facilitator';
import { toFacilitatorEvmSigner } from '@x402/evm';
import { createWalletClient, http, publicActions } from 'viem';
import { privateKeyToAccount } from 'viem/accounts';
import { baseSepolia } from 'viem/chains';

const { rpc, key, port = 0 } = JSON.parse(process.argv[2]);
const account = privateKeyToAccount(key);
// Base Sepolia's definition with the local node: viem refuses a chain id that differs.
const chain = { ...baseSepolia, rpcUrls: { default: { http: [rpc] } } };
const client = createWalletClient({ account, chain, transport: http(rpc) }).extend(publicActions);
const signer = toFacilitatorEvmSigner(Object.assign(client, { address: account.address }));
const facilitator = new x402Facilitator();
registerExactEvmScheme(facilitator, { signer, networks: 'eip155:84532' });

let queue = Promise.resolve();
const settleInTurn = (payload, requirements) => {
  const run = queue.then(() => facilitator.settle(payload, requirements));
  queue = run.catch(() => {});
  return run;
};

const json = (res, status, value) =>
  res.status(status).type('application/json')
    .send(JSON.stringify(value, (_, v) => (typeof v === 'bigint' ? v.toString() : v)));

const app = express();
app.use(express.json({ limit: '1mb' }));
app.get('/supported', (_req, res) => json(res, 200, facilitator.getSupported()));
for (const [path, op] of [['/verify', (p, r) => facilitator.verify(p, r)], ['/settle', settleInTurn]]) {
  app.post(path, async (req, res) => {
    const { paymentPayload, paymentRequirements } = req.body ?? {};
    if (!paymentPayload || !paymentRequirements) {
      return json(res, 400, { error: 'paymentPayload and paymentRequirements are required' });
    }
    try {
      json(res, 200, await op(paymentPayload, paymentRequirements));
    } catch (e) {
      json(res, 500, { error: e?.message ?? String(e) });
    }
  });
}
listenAndAnnounce(app, port);
