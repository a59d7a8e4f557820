// The reference x402 client creating and signing one payment (selection, EIP-712 signature,
// payload and PAYMENT-SIGNATURE header), for comparison with bench_x402's BM_CreatePayment.
// Usage: node bench/x402-sign.mjs tests/interop [seconds]
// Prints one JSON line {"perSecond", "microseconds", "cpuMicroseconds"}: wall time per payment
// and the process's CPU time per payment (every thread: JIT and garbage collection included).
import { webcrypto } from 'node:crypto';
import { createRequire } from 'node:module';
import { resolve } from 'node:path';

// Node 18 has Web Crypto only as node:crypto's webcrypto, not as the global the client uses.
if (!globalThis.crypto) globalThis.crypto = webcrypto;
const require = createRequire(resolve(process.argv[2] ?? 'tests/interop', 'package.json'));
const { x402Client } = require('@x402/core/client');
const { encodePaymentSignatureHeader } = require('@x402/core/http');
const { ExactEvmScheme } = require('@x402/evm/exact/client');
const { privateKeyToAccount } = require('viem/accounts');

const seconds = Number(process.argv[3] ?? 5);
const client = new x402Client().register(
  'eip155:84532', new ExactEvmScheme(privateKeyToAccount('0x' + '11'.repeat(32))));
const paymentRequired = {
  x402Version: 2,
  error: 'Payment required',
  resource: { url: 'http://127.0.0.1:4021/report', description: 'Daily report', mimeType: 'application/json' },
  accepts: [{
    scheme: 'exact', network: 'eip155:84532', amount: '10000',
    asset: '0x036CbD53842c5426634e7929541eC2318f3dCF7e',
    payTo: '0x1563915e194D8CfBA1943570603F7606A3115508',
    maxTimeoutSeconds: 300, extra: { name: 'USDC', version: '2' },
  }],
};
const once = async () => encodePaymentSignatureHeader(await client.createPaymentPayload(paymentRequired));
for (let i = 0; i < 200; i++) await once();  // warm up the JIT
let n = 0;
const cpu0 = process.cpuUsage();
const start = process.hrtime.bigint();
const end = start + BigInt(seconds * 1e9);
let now = start;
while (now < end) {
  for (let i = 0; i < 20; i++) await once();
  n += 20;
  now = process.hrtime.bigint();
}
const us = Number(now - start) / 1e3 / n;
const cpu = process.cpuUsage(cpu0);
const cpuUs = (cpu.user + cpu.system) / n;
process.stdout.write(JSON.stringify({
  perSecond: Math.round(1e6 / us), microseconds: +us.toFixed(1), cpuMicroseconds: +cpuUs.toFixed(1),
}) + '\n');
