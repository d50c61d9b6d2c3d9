#!/usr/bin/env node
// Reads the file written by Vitest's JSON reporter and prints one line:
//   passed=N failed=N skipped=N
// Usage: node scripts/vitest-summary.mjs <path-to-json>
import { readFileSync } from 'node:fs';

const file = process.argv[2];
if (!file) {
  console.error('usage: node scripts/vitest-summary.mjs <vitest-json-report>');
  process.exit(2);
}

let report;
try {
  report = JSON.parse(readFileSync(file, 'utf8'));
} catch (err) {
  console.error(`vitest-summary: cannot read ${file}: ${err.message}`);
  process.exit(2);
}

const count = (key) => {
  const value = report[key];
  return Number.isInteger(value) && value >= 0 ? value : 0;
};

for (const key of ['numPassedTests', 'numFailedTests']) {
  if (!Number.isInteger(report[key])) {
    console.error(`vitest-summary: ${file} has no numeric "${key}"`);
    process.exit(2);
  }
}

const passed = count('numPassedTests');
const failed = count('numFailedTests');
const skipped = count('numPendingTests') + count('numTodoTests');

console.log(`passed=${passed} failed=${failed} skipped=${skipped}`);
