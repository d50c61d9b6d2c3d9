import { injectable } from 'inversify';
import { SecretStore, type SecretName } from '../native';

/**
 * The platform's protected per-user secret storage (the own model's API key).
 * Every call may reject: where no secret store runs, the native side refuses
 * with a message meant for the user.
 */
@injectable()
export class SecretService {
  async store(name: SecretName, value: string): Promise<void> {
    await SecretStore.Store(name, value);
  }

  async clear(name: SecretName): Promise<void> {
    await SecretStore.Clear(name);
  }

  /** The secret, or null when none is kept under the name. */
  async lookup(name: SecretName): Promise<string | null> {
    const value = await SecretStore.Lookup(name);
    return typeof value === 'string' ? value : null;
  }
}
