// Answers the cases in the JSON file named by the first argument with ethers and prints the
// answers as one JSON document on standard output.
import { readFileSync } from 'node:fs';
import { Wallet, computeAddress, getAddress, getBytes, keccak256, verifyMessage } from 'ethers';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// Runs f and returns its value, or the thrown message prefixed with "error: ".
const attempt = (f) => {
  try {
    return f();
  } catch (e) {
    return `error: ${e.shortMessage ?? e.message}`;
  }
};

const out = {
  keys: cases.keys.map((k) => ({
    wallet: attempt(() => new Wallet(k.priv).address),
    computed: attempt(() => computeAddress(k.priv)),
  })),
  checksums: cases.checksums.map((a) => attempt(() => getAddress(a))),
  messages: cases.messages.map((m) => ({
    recoveredBytes: attempt(() => verifyMessage(getBytes(m.hex), m.sig)),
    recoveredText: m.text === undefined ? null : attempt(() => verifyMessage(m.text, m.sig)),
    sig: attempt(() => new Wallet(m.priv).signMessageSync(getBytes(m.hex))),
  })),
  keccak: cases.keccak.map((h) => attempt(() => keccak256(getBytes(h)))),
};
process.stdout.write(JSON.stringify(out));
