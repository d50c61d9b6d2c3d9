import { inject, injectable } from 'inversify';
import { TYPES } from '../di/types';
import type { DeviceType } from '../local/protocol';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { CustomLlmStore } from '../stores/CustomLlmStore';
import type { DialogStore } from '../stores/DialogStore';
import type { AssistantService } from './AssistantService';
import type { LocalServerService } from './LocalServerService';

/** The role key decides the source: "speaker" is system sound, any other key a microphone. */
function deviceTypeOf(roleKey: string): DeviceType {
  return roleKey === 'speaker' ? 'LOOPBACK' : 'INPUT';
}

/**
 * Speech recognition of a conversation: one session of the local service per
 * speaker role, on the role's device. Each result goes into the transcript;
 * the phrases the transcript hands back as due go to the assistant.
 */
@injectable()
export class RecognitionService {
  constructor(
    @inject(TYPES.LocalServerService) private readonly localServer: LocalServerService,
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.CustomLlmStore) private readonly customLlm: CustomLlmStore,
    @inject(TYPES.AssistantService) private readonly assistant: AssistantService,
  ) {}

  /** The speaker roles of the selected template, in order. */
  roleKeys(): string[] {
    return [...this.dialog.getTemplateRolesList().keys()];
  }

  /** Makes sure the role has a device of its kind that is present now. */
  async validateAndInitializeAudioDevice(roleKey: string): Promise<boolean> {
    const type = deviceTypeOf(roleKey);
    const current = this.dialog.getRoleAudioDeviceID(roleKey);
    let devices;
    try {
      devices = (await this.localServer.audioGetDevices(type))?.devices ?? [];
    } catch (err) {
      if (current) {
        console.warn(`Could not list ${type} devices; role "${roleKey}" keeps its device:`, err);
        return true;
      }
      console.error(`Could not list ${type} devices for role "${roleKey}":`, err);
      return false;
    }
    if (current && devices.some((device) => device.deviceId === current)) return true;
    if (devices.length === 0) {
      console.error(`No ${type} device for role "${roleKey}"`);
      return false;
    }
    this.dialog.setRoleAudioDeviceID(roleKey, devices[0].deviceId);
    return true;
  }

  /** Starts the role's recognition on its device and feeds its results to the transcript. */
  async startRecognitionSession(roleKey: string): Promise<boolean> {
    try {
      if (!this.localServer.isConnected()) {
        console.error(`Cannot start recognition for role "${roleKey}": local service connection is ${this.localServer.getConnectionState()}`);
        return false;
      }
      const deviceId = this.dialog.getRoleAudioDeviceID(roleKey);
      const session = this.dialog.getSessionData();
      if (!deviceId || !session) {
        console.error(`Cannot start recognition for role "${roleKey}": ${deviceId ? 'no service session' : 'no device'}`);
        return false;
      }
      const reply = await this.localServer.recognitionStartSession(deviceId, this.customLlm.getCustomLlm().enabled, {
        token: session.iamToken,
        languages: ['ru-RU'],
      });
      const sessionId = reply?.sessionId;
      if (typeof sessionId !== 'string' || sessionId.trim() === '') {
        console.error(`Recognition for role "${roleKey}" started without a session id`);
        return false;
      }
      this.dialog.setRoleAudioSessionID(roleKey, sessionId);
      this.localServer.recognitionSubscribeSession(sessionId, (result) =>
        this.assistant.sendPhrases(this.transcript.handleRecognitionResult(roleKey, result)),
      );
      return true;
    } catch (err) {
      console.error(`Failed to start recognition for role "${roleKey}":`, err);
      return false;
    }
  }

  /** Stops the role's recognition; the stopped session's id, or undefined when it has none. Rejects when the stop fails. */
  async stopRecognitionSession(roleKey: string): Promise<string | undefined> {
    const sessionId = this.dialog.getRoleAudioSessionID(roleKey);
    if (!sessionId) return undefined;
    this.localServer.recognitionUnsubscribeAllForSession(sessionId);
    const reply = await this.localServer.recognitionStopSession(sessionId);
    return reply?.sessionId;
  }

  /** Starts, at once, every role whose device is not enabled; true when all started. */
  async startAllAudioSessionAgain(): Promise<boolean> {
    const stopped = this.roleKeys().filter((key) => !this.isRunning(key));
    const started = await Promise.all(stopped.map((key) => this.startRecognitionSession(key)));
    return started.every(Boolean);
  }

  /** Stops every role that has a session, one after the other; true unless a stop failed. */
  async stopAllRecognitionSessions(): Promise<boolean> {
    let ok = true;
    for (const key of this.roleKeys()) {
      if (!this.dialog.getRoleAudioSessionID(key)) continue;
      try {
        await this.stopRecognitionSession(key);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${key}":`, err);
        ok = false;
      }
    }
    return ok;
  }

  /**
   * The role row's button: stops a running role or starts a stopped one, and
   * keeps `allDevicesEnabled` in step. True when the role changed state.
   */
  async toggleRoleDevice(roleKey: string): Promise<boolean> {
    const others = this.roleKeys().filter((key) => key !== roleKey);
    if (this.isRunning(roleKey)) {
      let stopped: string | undefined;
      try {
        stopped = await this.stopRecognitionSession(roleKey);
      } catch (err) {
        console.error(`Failed to stop recognition for role "${roleKey}":`, err);
        return false;
      }
      if (!stopped) return false;
      this.dialog.setRoleDeviceStatus(roleKey, false);
      if (others.every((key) => !this.isRunning(key))) this.dialog.setAllDevicesStatus(false);
      return true;
    }
    if (!(await this.startRecognitionSession(roleKey))) return false;
    this.dialog.setRoleDeviceStatus(roleKey, true);
    if (others.every((key) => this.isRunning(key))) this.dialog.setAllDevicesStatus(true);
    return true;
  }

  /** "Выключить все" / "Включить все" and the hotkey: true when every role changed state. */
  async toggleAllDevices(): Promise<boolean> {
    const turnOn = !this.dialog.isAllDevicesEnabled();
    const ok = turnOn ? await this.startAllAudioSessionAgain() : await this.stopAllRecognitionSessions();
    if (!ok) return false;
    for (const key of this.roleKeys()) this.dialog.setRoleDeviceStatus(key, turnOn);
    this.dialog.setAllDevicesStatus(turnOn);
    return true;
  }

  /** A role whose state is not yet known counts as running, as on screen. */
  private isRunning(roleKey: string): boolean {
    return this.dialog.isRoleDeviceEnabled(roleKey) !== false;
  }
}
