import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { AudioDevice, DeviceType } from '../local/protocol';
import type { DialogStore } from '../stores/DialogStore';
import { deviceTypeOf } from '../templates/roleDevice';
import type { LocalServerService } from './LocalServerService';

/**
 * The sound devices the roles can use: the list and the system's defaults,
 * asked anew on request and whenever the local service tells that the
 * devices changed. A role without a usable device follows the default of its
 * kind; a role that follows it keeps the default's current id.
 */
@injectable()
export class AudioDeviceService {
  /** Counts the refreshes begun: only the latest one's answers are used. */
  private generation = 0;

  constructor(
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
  ) {
    this.localServer.onDevicesChanged(() => void this.refresh());
  }

  /** Asks for the devices and the defaults, and brings the roles' devices up to date. */
  async refresh(): Promise<void> {
    const generation = ++this.generation;
    let list: AudioDevice[] | undefined;
    try {
      list = (await this.localServer.audioGetDevices())?.devices ?? [];
    } catch (err) {
      console.error('Error loading audio devices:', err);
    }
    const kinds = [...new Set([...this.dialog.getTemplateRolesList().keys()].map(deviceTypeOf))];
    const found = await Promise.all(kinds.map((kind) => this.defaultOf(kind)));
    const defaults: Partial<Record<DeviceType, AudioDevice>> = {};
    kinds.forEach((kind, i) => {
      const device = found[i] ?? list?.find((d) => d.type === kind && d.default);
      if (device) defaults[kind] = device;
    });
    if (generation !== this.generation) return;
    if (list) this.dialog.setAudioDevices(list);
    this.dialog.setDefaultDevices(defaults);
    this.updateRoles(list ?? [], defaults);
  }

  /** The role follows the system's default device of its kind from now on. */
  followDefault(roleKey: string): void {
    const kind = deviceTypeOf(roleKey);
    const deviceId =
      this.dialog.getDefaultDevice(kind)?.deviceId ??
      this.dialog.audioDevices.find((d) => d.type === kind)?.deviceId ??
      this.dialog.getRoleAudioDeviceID(roleKey);
    if (deviceId) this.dialog.setRoleDefaultDevice(roleKey, deviceId);
    else console.error(`No ${kind} device known for role "${roleKey}" to follow the default with`);
  }

  private async defaultOf(kind: DeviceType): Promise<AudioDevice | undefined> {
    try {
      const answer = (await this.localServer.audioGetDefaultDevice(kind))?.devices ?? [];
      return answer.find((d) => d.default) ?? answer[0];
    } catch (err) {
      console.error(`Error loading the default ${kind} device:`, err);
      return undefined;
    }
  }

  /**
   * A following role takes the default's id; a role whose device is gone
   * from the list follows the default, except in a conversation, where its
   * session keeps to its device until that comes back.
   */
  private updateRoles(list: AudioDevice[], defaults: Partial<Record<DeviceType, AudioDevice>>): void {
    const inConversation = this.dialog.isOpenChat() || this.dialog.getSessionData() !== null;
    for (const [key] of this.dialog.getTemplateRolesList()) {
      const kind = deviceTypeOf(key);
      if (this.dialog.isRoleFollowingDefault(key)) {
        if (defaults[kind]) this.dialog.setRoleDefaultDevice(key, defaults[kind].deviceId);
        continue;
      }
      const current = this.dialog.getRoleAudioDeviceID(key);
      if (current && (list.length === 0 || list.some((d) => d.deviceId === current))) continue;
      if (current && inConversation) continue;
      const chosen = defaults[kind] ?? list.find((d) => d.type === kind);
      if (chosen) this.dialog.setRoleDefaultDevice(key, chosen.deviceId);
    }
  }
}
