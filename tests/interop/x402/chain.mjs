// A local EVM chain that stands in for Base Sepolia: ganache with chain id 84532, the test
// EIP-3009 token at the USDC address and Multicall3 at its usual address, both compiled here.
// Usage: node chain.mjs '<json options>'
//   {"funded":["0x<key>",...], "payers":["0x<address>",...], "usdc":"<atomic units each>"}
// Prints one JSON line {"rpc": ...} when ready and serves until it is terminated.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import ganache from 'ganache';
import solc from 'solc';
import { Interface } from 'ethers';

const USDC = '0x036CbD53842c5426634e7929541eC2318f3dCF7e';
const MULTICALL3 = '0xcA11bde05977b3631167028862bE2a173976CA11';
const here = dirname(fileURLToPath(import.meta.url));
const opts = JSON.parse(process.argv[2] ?? '{}');

function compile() {
  const sources = {};
  for (const f of ['TestUSDC.sol', 'Multicall3.sol']) {
    sources[f] = { content: readFileSync(join(here, f), 'utf8') };
  }
  const input = {
    language: 'Solidity',
    sources,
    // ganache 7 runs shanghai, not the compiler's newer default.
    settings: { evmVersion: 'shanghai', optimizer: { enabled: true, runs: 200 },
                outputSelection: { '*': { '*': ['evm.deployedBytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors ?? []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  return {
    token: '0x' + out.contracts['TestUSDC.sol'].TestUSDC.evm.deployedBytecode.object,
    multicall: '0x' + out.contracts['Multicall3.sol'].Multicall3.evm.deployedBytecode.object,
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

const code = compile();
const accounts = (opts.funded ?? []).map((secretKey) => ({
  secretKey,
  balance: '0x' + (10n ** 21n).toString(16),  // 1000 ETH
}));
const server = ganache.server({
  chain: { chainId: 84532 },
  wallet: { accounts },
  logging: { quiet: true },
});
const port = await freePort();
await server.listen(port, '127.0.0.1');
const p = server.provider;
await p.request({ method: 'evm_setAccountCode', params: [USDC, code.token] });
await p.request({ method: 'evm_setAccountCode', params: [MULTICALL3, code.multicall] });
const [from] = await p.request({ method: 'eth_accounts', params: [] });
const token = new Interface(['function mint(address to, uint256 value)']);
for (const payer of opts.payers ?? []) {
  const data = token.encodeFunctionData('mint', [payer, BigInt(opts.usdc ?? '100000000')]);
  await p.request({ method: 'eth_sendTransaction', params: [{ from, to: USDC, data }] });
}
process.stdout.write(JSON.stringify({ rpc: `http://127.0.0.1:${port}`, usdc: USDC }) + '\n');

const stop = () => server.close().finally(() => process.exit(0));
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
