// Recovers the signer of each wire envelope in the JSON file named by the first argument with
// ethers, over the domain line and a canonical form of the payload built here independently
// (keys sorted by code units, which equals byte order for the ASCII keys of these payloads).
// Prints one JSON array of {agent, recovered}.
import { readFileSync } from 'node:fs';
import { verifyMessage } from 'ethers';

const canonical = (v) => {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    return `{${Object.keys(v).sort().map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
};

const envelopes = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = envelopes.map((e) => {
  let recovered;
  try {
    recovered = verifyMessage('ZARN Agent Ledger v1\n' + canonical(e.payload), e.sig);
  } catch (err) {
    recovered = `error: ${err.shortMessage ?? err.message}`;
  }
  return { agent: e.payload.agent, recovered };
});
process.stdout.write(JSON.stringify(out));
