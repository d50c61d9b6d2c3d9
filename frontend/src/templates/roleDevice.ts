import type { DeviceType } from '../local/protocol';

/** The key of the role that hears the other parties: a loopback of a playback device. */
export const LOOPBACK_ROLE_KEY = 'speaker';

/** The role key decides the source: "speaker" is system sound, any other key a microphone. */
export function deviceTypeOf(roleKey: string): DeviceType {
  return roleKey === LOOPBACK_ROLE_KEY ? 'LOOPBACK' : 'INPUT';
}
