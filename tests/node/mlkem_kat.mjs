// Cross-checks onesite's ML-KEM-768 against an independent implementation,
// byte for byte. Usage: node mlkem_kat.mjs path/to/mlkem_kat
//
// Every case derives its seeds from a counter, so a failure reproduces. Each
// case checks key generation, encapsulation, decapsulation of the genuine
// ciphertext, implicit rejection of a corrupted one, and the rejection of an
// encapsulation key out of range and of a decapsulation key with a wrong hash
// (the input checks of FIPS 203, section 7; the pinned reference predates
// them, so those two must simply be refused).
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const CASES = 50;
const POLY_BYTES = 384;
const EK_HASH_OFFSET = 1152 + 1184;

const katBinary = process.argv[2];
if (!katBinary) {
  console.error('usage: node mlkem_kat.mjs path/to/mlkem_kat');
  process.exit(2);
}

let counter = 0;
// n bytes of SHA-256 over a label and a running counter.
function deterministicBytes(n) {
  const out = new Uint8Array(n);
  for (let offset = 0; offset < n; offset += 32) {
    const block = createHash('sha256').update(`onesite mlkem768 kat ${counter++}`).digest();
    out.set(block.subarray(0, Math.min(32, n - offset)), offset);
  }
  return out;
}

const hex = (bytes) => Buffer.from(bytes).toString('hex');

// What the reference says, or "rejected" where it refuses the input.
function reference(fn) {
  try {
    return fn();
  } catch {
    return 'rejected';
  }
}

const checks = [];  // { label, input, expected }: one line to the binary each
for (let i = 0; i < CASES; i++) {
  const [d, z, m, noise] = [32, 32, 32, 4].map(deterministicBytes);
  const { publicKey, secretKey } = ml_kem768.keygen(new Uint8Array([...d, ...z]));
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(publicKey, m);

  const corrupted = cipherText.slice();
  corrupted[(noise[0] << 8 | noise[1]) % corrupted.length] ^= noise[2] | 1;

  // One 12-bit coefficient of t set to 0xFFF, in each polynomial in turn.
  const outOfRange = publicKey.slice();
  const at = (i % 3) * POLY_BYTES + 3 * (noise[3] % 128);
  outOfRange[at] = 0xff;
  outOfRange[at + 1] |= 0x0f;

  const wrongHash = secretKey.slice();
  wrongHash[EK_HASH_OFFSET + (noise[3] % 32)] ^= 0x80;

  const rejectedSecret = reference(() => hex(ml_kem768.decapsulate(corrupted, secretKey)));
  checks.push(
    { label: `case ${i} keygen`, input: `keygen ${hex(d)} ${hex(z)}`, expected: `${hex(publicKey)} ${hex(secretKey)}` },
    { label: `case ${i} encaps`, input: `encaps ${hex(publicKey)} ${hex(m)}`,
      expected: `${hex(cipherText)} ${hex(sharedSecret)}` },
    { label: `case ${i} decaps`, input: `decaps ${hex(secretKey)} ${hex(cipherText)}`,
      expected: hex(ml_kem768.decapsulate(cipherText, secretKey)) },
    { label: `case ${i} decaps of a corrupted ciphertext`, input: `decaps ${hex(secretKey)} ${hex(corrupted)}`,
      expected: rejectedSecret },
    { label: `case ${i} encaps with a coefficient out of range`, input: `encaps ${hex(outOfRange)} ${hex(m)}`,
      expected: 'rejected' },
    { label: `case ${i} decaps with a wrong key hash`, input: `decaps ${hex(wrongHash)} ${hex(cipherText)}`,
      expected: 'rejected' },
  );
  // The reference must itself behave as expected, or the comparison proves little.
  if (rejectedSecret === hex(sharedSecret)) {
    console.error(`reference implementation misbehaves in case ${i}`);
    process.exit(1);
  }
}

const run = spawnSync(katBinary, [], {
  input: checks.map((c) => c.input).join('\n') + '\n',
  encoding: 'utf8',
  maxBuffer: 64 << 20,
});
if (run.error || run.status !== 0) {
  console.error(`${katBinary} failed: ${run.error ?? `exit status ${run.status}`}\n${run.stderr}`);
  process.exit(1);
}
const answers = run.stdout.split('\n').slice(0, -1);
if (answers.length !== checks.length) {
  console.error(`expected ${checks.length} answer lines, got ${answers.length}`);
  process.exit(1);
}

// Where two hex strings part, with some context on either side.
function describeDifference(expected, actual) {
  let at = 0;
  while (at < expected.length && expected[at] === actual[at]) at++;
  const from = Math.max(0, at - 16);
  return `first difference at hex digit ${at} (byte ${at >> 1}):\n` +
    `  expected ...${expected.slice(from, at + 48)}...\n` +
    `  actual   ...${actual.slice(from, at + 48)}...`;
}

let failed = 0;
checks.forEach((check, i) => {
  if (answers[i] === check.expected) return;
  failed++;
  console.error(`MISMATCH ${check.label}: ${describeDifference(check.expected, answers[i])}`);
});
console.log(`kat: ${checks.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
