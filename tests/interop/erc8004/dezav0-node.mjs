// A local Dezav0 chain for the registration tests: ganache with chain id 5680 holding the test
// registry (compiled here with solc and deployed from ganache's first deterministic account as
// that account's first transaction, so its address is known before the agent is built), plus a
// second ganache with another chain id. Each is reached through a small recording proxy on
// 127.0.0.1 that forwards JSON-RPC bodies unchanged and also answers a few test_ methods that
// check what arrived with ethers.
//
// usage: node dezav0-node.mjs <port> <other-chain port> <expected registry> <parent pid>
// Prints one JSON line {"registry": ...} when ready; exits when its parent is gone.
import http from 'node:http';
import { readFileSync } from 'node:fs';
import ganache from 'ganache';
import solc from 'solc';
import { Contract, Interface, JsonRpcProvider, Transaction, getAddress, hexlify, toUtf8String } from 'ethers';

const [port, otherPort, expectedRegistry, parentPid] = process.argv.slice(2);
const fail = (msg) => {
  process.stderr.write(`${msg}\n`);
  process.exit(1);
};

// ---- compile ----
const source = readFileSync(new URL('./IdentityRegistry.sol', import.meta.url), 'utf8');
const compiled = JSON.parse(
  solc.compile(
    JSON.stringify({
      language: 'Solidity',
      sources: { 'IdentityRegistry.sol': { content: source } },
      settings: {
        evmVersion: 'shanghai',
        optimizer: { enabled: true, runs: 200 },
        outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } },
      },
    }),
  ),
);
for (const e of compiled.errors ?? []) if (e.severity === 'error') fail(e.formattedMessage);
const artifact = compiled.contracts['IdentityRegistry.sol'].IdentityRegistry;
const iface = new Interface(artifact.abi);

// ---- chains ----
const quiet = { logging: { quiet: true }, wallet: { deterministic: true } };
const listen = (server) =>
  new Promise((resolve, reject) => {
    server.listen(0, '127.0.0.1', (err) => (err ? reject(err) : resolve(server.address().port)));
  });
const main = ganache.server({ ...quiet, chain: { chainId: 5680, networkId: 5680 } });
const other = ganache.server({ ...quiet, chain: { chainId: 1337, networkId: 1337 } });
const mainPort = await listen(main);
const otherInner = await listen(other);
const rpc = new JsonRpcProvider(`http://127.0.0.1:${mainPort}`, 5680, { staticNetwork: true });

const [deployer] = await rpc.send('eth_accounts', []);
const deployHash = await rpc.send('eth_sendTransaction', [
  { from: deployer, data: `0x${artifact.evm.bytecode.object}`, gas: '0x2dc6c0' },
]);
const deployed = await rpc.send('eth_getTransactionReceipt', [deployHash]);
if (!deployed || deployed.status !== '0x1') fail('the registry was not deployed');
const registry = getAddress(deployed.contractAddress);
if (registry !== getAddress(expectedRegistry)) {
  fail(`the registry is at ${registry}, the agent was built for ${expectedRegistry}`);
}
const contract = new Contract(registry, artifact.abi, rpc);

// ---- what arrived ----
const raws = []; // raw transactions sent to the main chain, in order
const methods = { [port]: [], [otherPort]: [] };

// test_ methods: answered here, with ethers doing the decoding.
const testMethods = {
  // Every raw transaction sent so far, decoded.
  test_rawTransactions: async () =>
    raws.map((raw) => {
      const tx = Transaction.from(raw);
      const call = iface.parseTransaction({ data: tx.data });
      const entries = call ? call.args[1].map((e) => [e[0], hexlify(e[1])]) : [];
      return {
        raw,
        hash: tx.hash,
        type: tx.type,
        chainId: tx.chainId.toString(),
        v: tx.signature.networkV?.toString() ?? null,
        from: tx.from,
        to: tx.to,
        nonce: tx.nonce,
        gasPrice: tx.gasPrice?.toString() ?? null,
        gasLimit: tx.gasLimit.toString(),
        value: tx.value.toString(),
        function: call ? call.signature : null,
        uri: call ? call.args[0] : null,
        metadata: entries,
        reencoded: call ? iface.encodeFunctionData('register', [call.args[0], call.args[1]]) === tx.data : false,
      };
    }),
  // What the registry says about an id.
  test_identity: async ([id]) => {
    const meta = await contract.getMetadata(id, 'zarnLedgerAgent');
    return { owner: await contract.ownerOf(id), metadata: toUtf8String(meta), uri: await contract.tokenURI(id) };
  },
  // Every Registered event of an owner.
  test_registrations: async ([owner]) => {
    const events = await contract.queryFilter(contract.filters.Registered(null, null, owner));
    return events.map((e) => ({ id: e.args[0].toString(), uri: e.args[1], tx: e.transactionHash }));
  },
  test_methods: async ([which]) => methods[which] ?? [],
};

const proxy = (publicPort, innerPort) =>
  http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      let msg = null;
      try {
        msg = JSON.parse(body.toString('utf8'));
      } catch {}
      const method = msg?.method;
      if (typeof method === 'string' && method in testMethods) {
        let answer;
        try {
          answer = { jsonrpc: '2.0', id: msg.id, result: await testMethods[method](msg.params ?? []) };
        } catch (e) {
          answer = { jsonrpc: '2.0', id: msg.id, error: { code: -1, message: String(e.shortMessage ?? e.message) } };
        }
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify(answer));
        return;
      }
      if (typeof method === 'string') methods[publicPort].push(method);
      if (method === 'eth_sendRawTransaction' && publicPort === port) raws.push(msg.params[0]);
      try {
        const inner = await fetch(`http://127.0.0.1:${innerPort}/`, {
          method: 'POST',
          headers: { 'Content-Type': req.headers['content-type'] ?? 'application/json' },
          body,
        });
        res.writeHead(inner.status, { 'Content-Type': inner.headers.get('content-type') ?? 'application/json' });
        res.end(Buffer.from(await inner.arrayBuffer()));
      } catch (e) {
        res.writeHead(502);
        res.end(String(e));
      }
    });
  });

const front = proxy(port, mainPort);
const otherFront = proxy(otherPort, otherInner);
const open = (server, p) =>
  new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(Number(p), '127.0.0.1', resolve);
  });
try {
  await open(front, port);
  await open(otherFront, otherPort);
} catch (e) {
  fail(`cannot listen: ${e.message}`);
}

// Ends with the test process, also when that one dies without stopping us.
setInterval(() => {
  try {
    process.kill(Number(parentPid), 0);
  } catch {
    process.exit(0);
  }
}, 500);
const stop = () => process.exit(0);
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
process.stdout.write(`${JSON.stringify({ registry, deployer })}\n`);
