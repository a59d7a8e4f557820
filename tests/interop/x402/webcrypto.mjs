// Node 18 (Debian 12's) has Web Crypto only as require('node:crypto').webcrypto, not as the global
// `crypto` the reference client draws its nonces from. Imported first, before that client.
import { webcrypto } from 'node:crypto';

if (!globalThis.crypto) globalThis.crypto = webcrypto;
