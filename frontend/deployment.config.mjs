// Deployment settings of the page's build: the native build hands them over in
// a file (KELVORAN_PAGE_DEPLOYMENT); a page built on its own takes the stock
// ones and the checkout's generated client secret, generating it when the page
// is built first (the native build then reads the same file).
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export function deploymentSettings() {
  const file = process.env.KELVORAN_PAGE_DEPLOYMENT;
  if (file) return { supportWidgetLoader: '', supportWidgetId: '', ...JSON.parse(fs.readFileSync(file, 'utf8')) };
  const here = path.dirname(fileURLToPath(import.meta.url));
  const secretFile = path.resolve(here, '..', '.deploy', 'client_secret');
  if (!fs.existsSync(secretFile)) {
    fs.mkdirSync(path.dirname(secretFile), { recursive: true });
    try {
      fs.writeFileSync(secretFile, `${crypto.randomBytes(20).toString('hex')}\n`, { mode: 0o600, flag: 'wx' });
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;  // made meanwhile by another build: use that one
    }
  }
  const clientSecret = fs.readFileSync(secretFile, 'utf8').trim();
  return { baseDomain: 'localhost:8787', scheme: 'http', clientSecret, supportWidgetLoader: '', supportWidgetId: '' };
}
