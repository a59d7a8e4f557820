// Checks a bot wallet with ethers: decrypts each keystore with its password, and recovers the
// signers of a "bind" envelope and of its wallet proof, whose message is built here
// independently. Input: {keystores: [{json, password, tryWrong}], bind: envelope}. Prints one JSON
// object with what ethers found.
import { readFileSync } from 'node:fs';
import { decryptKeystoreJson, verifyMessage } from 'ethers';

const canonical = (v) => {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
};
const domain = 'ZARN Agent Ledger v1\n';
const attempt = async (f) => {
  try {
    return await f();
  } catch (e) {
    return `error: ${e.shortMessage ?? e.message}`;
  }
};

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const keystores = [];
for (const k of input.keystores) {
  const parsed = JSON.parse(k.json);
  keystores.push({
    address: await attempt(async () => (await decryptKeystoreJson(k.json, k.password)).address),
    wrong: k.tryWrong
      ? await attempt(async () => (await decryptKeystoreJson(k.json, k.password + 'x')).address)
      : null,
    kdfparams: parsed.crypto.kdfparams,
    cipher: parsed.crypto.cipher,
  });
}
const env = input.bind;
const body = env.payload.body;
const proof = body.walletProofs['eip155:84532'];
const proofText = domain + canonical({
  agent: env.payload.agent,
  botId: body.botId,
  network: 'eip155:84532',
  nonce: proof.nonce,
  type: 'wallet-proof',
});
process.stdout.write(JSON.stringify({
  keystores,
  envelopeSigner: await attempt(() => verifyMessage(domain + canonical(env.payload), env.sig)),
  proofSigner: await attempt(() => verifyMessage(proofText, proof.sig)),
}));
