// The reference x402 client (fetch wrapper) paying one URL with a key.
// Usage: node client.mjs '{"url":"http://...","key":"0x..."}'
// Prints one JSON line {"status", "body", "settlement"} and exits.
import './webcrypto.mjs';
import { x402Client, wrapFetchWithPayment, decodePaymentResponseHeader } from '@x402/fetch';
import { ExactEvmScheme } from '@x402/evm/exact/client';
import { privateKeyToAccount } from 'viem/accounts';

const { url, key } = JSON.parse(process.argv[2]);
const client = new x402Client().register('eip155:84532', new ExactEvmScheme(privateKeyToAccount(key)));
const pay = wrapFetchWithPayment(fetch, client);
try {
  const res = await pay(url, { headers: { Accept: 'application/json' } });
  const header = res.headers.get('PAYMENT-RESPONSE');
  const out = {
    status: res.status,
    body: await res.text(),
    settlement: header ? decodePaymentResponseHeader(header) : null,
  };
  process.stdout.write(JSON.stringify(out) + '\n');
} catch (e) {
  process.stdout.write(JSON.stringify({ error: e?.message ?? String(e) }) + '\n');
  process.exit(1);
}
