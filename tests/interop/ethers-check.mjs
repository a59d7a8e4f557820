// Answers the cases in the JSON file named by the first argument with ethers and prints the
// answers as one JSON document on standard output.
import { readFileSync } from 'node:fs';
import {
  TypedDataEncoder, Wallet, computeAddress, getAddress, getBytes, keccak256, verifyMessage, verifyTypedData,
} from 'ethers';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));

// Runs f and returns its value, or the thrown message prefixed with "error: ".
const attempt = (f) => {
  try {
    return f();
  } catch (e) {
    return `error: ${e.shortMessage ?? e.message}`;
  }
};

// EIP-3009 transfer authorisations as EIP-712 typed data.
const transferTypes = {
  TransferWithAuthorization: [
    { name: 'from', type: 'address' },
    { name: 'to', type: 'address' },
    { name: 'value', type: 'uint256' },
    { name: 'validAfter', type: 'uint256' },
    { name: 'validBefore', type: 'uint256' },
    { name: 'nonce', type: 'bytes32' },
  ],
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
  typed: (cases.typed ?? []).map((t) => ({
    digest: attempt(() => TypedDataEncoder.hash(t.domain, transferTypes, t.message)),
    domainSeparator: attempt(() => TypedDataEncoder.hashDomain(t.domain)),
    recovered: attempt(() => verifyTypedData(t.domain, transferTypes, t.message, t.sig)),
    sig: attempt(() => new Wallet(t.priv).signingKey.sign(TypedDataEncoder.hash(t.domain, transferTypes, t.message)).serialized),
  })),
};
process.stdout.write(JSON.stringify(out));
