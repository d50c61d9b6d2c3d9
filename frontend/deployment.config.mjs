// Deployment settings of the page's build: the native build hands them over in
// a file (KELVORAN_PAGE_DEPLOYMENT); a page built on its own takes the stock
// ones and the checkout's generated client secret.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export function deploymentSettings() {
  const file = process.env.KELVORAN_PAGE_DEPLOYMENT;
  if (file) return JSON.parse(fs.readFileSync(file, 'utf8'));
  const here = path.dirname(fileURLToPath(import.meta.url));
  const secretFile = path.resolve(here, '..', '.deploy', 'client_secret');
  const clientSecret = fs.existsSync(secretFile) ? fs.readFileSync(secretFile, 'utf8').trim() : '';
  return { baseDomain: 'localhost:8787', scheme: 'http', clientSecret };
}
