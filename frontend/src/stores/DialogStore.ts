import { injectable } from 'inversify';
import { makeAutoObservable, observableRef, toJS } from 'mobx';
import type { AudioDevice, DeviceType } from '../local/protocol';
import type { Template } from '../templates/types';

/** Shown for a role key that the selected template does not have. */
export const UNKNOWN_ROLE_NAME = 'Неопределенный участник';

/** One speaker role of the selected template, with its device and recognition session. */
export interface RoleSessionEntry {
  roleName: string;
  /** The chosen device; for a role that follows the default, the default's id as last known. */
  audioDeviceID?: string;
  /** The role captures the system's default device of its kind, whichever it is ("Как в системе"). */
  followDefault?: boolean;
  /** Set when a session starts, left in place when it stops. */
  audioSessionID?: string;
  /** Unknown until the role's first session of the conversation starts. */
  deviceEnabled?: boolean;
  /** Unset reads as false. */
  autoSendEnabled?: boolean;
}

/** The service's whole answer to opening a session, kept as received. */
export interface ServiceSession {
  sessionId: string;
  balance?: number;
  /** Token of the cloud recognizer; never logged. */
  iamToken?: string;
  [key: string]: unknown;
}

/** A role's device choice, remembered per template. */
export interface DeviceSelection {
  deviceId: string;
  followDefault: boolean;
}

const SPEAKER_ROLE_TYPES = new Set(['microphone', 'speaker']);

/**
 * The conversation's state: templates and the selected one, speaker roles with
 * their devices and recognition sessions, the service session, custom field
 * values and whether the conversation screen is open.
 */
@injectable()
export class DialogStore {
  templates: Template[] = [];
  /** A working copy of the selected list entry: live substitution writes into it, never into the list. */
  currentTemplate: Template | null = null;
  currentTemplateInitialSystem = '';
  currentTemplateInitialTemplate = '';
  chatIsOpen = false;
  audioDevices: AudioDevice[] = [];
  /** The system's default device of each kind, as last asked. */
  defaultDevices: Partial<Record<DeviceType, AudioDevice>> = {};
  allDevicesEnabled = true;
  templateRolesList = new Map<string, RoleSessionEntry>();
  /** Template id → role key → device last chosen; lives as long as the page. */
  audioDeviceSelections = new Map<Template['id'], Map<string, DeviceSelection>>();
  sessionData: ServiceSession | null = null;
  /** Field key → typed value, shared by all templates; lives as long as the page. */
  customFieldsData = new Map<string, string>();
  /**
   * The service ended the open conversation because the user's minutes ran
   * out: its screen stays, readable and exportable, and nothing more is sent.
   */
  endedForLackOfMinutes = false;

  constructor() {
    makeAutoObservable(
      this,
      {
        templates: observableRef,
        currentTemplate: observableRef,
        audioDevices: observableRef,
        defaultDevices: observableRef,
        sessionData: observableRef,
      },
      { autoBind: true },
    );
  }

  setTemplates(list: Template[]): void {
    this.templates = list;
    if (list.length > 0) {
      this.setCurrentTemplate(list[0]);
    } else {
      this.currentTemplate = null;
      this.currentTemplateInitialSystem = '';
      this.currentTemplateInitialTemplate = '';
    }
  }

  setCurrentTemplate(template: Template): void {
    const copy = structuredClone(toJS(template));
    this.currentTemplate = copy;
    this.currentTemplateInitialSystem = copy.system ?? '';
    this.currentTemplateInitialTemplate = copy.template ?? '';
    if (copy.roles) this.rebuildRoles(copy);
    for (const [key, field] of Object.entries(copy.fields ?? {})) {
      if (field?.defaultValue == null || this.customFieldsData.has(key)) continue;
      this.customFieldsData.set(key, String(field.defaultValue));
    }
  }

  getCurrentTemplate(): Template | null {
    return this.currentTemplate;
  }

  /** Stores substituted texts in the selected template's working copy. */
  setCurrentTemplateTexts(system: string, template: string): void {
    if (!this.currentTemplate) return;
    this.currentTemplate = { ...this.currentTemplate, system, template };
  }

  getCurrentTemplateInitialSystem(): string {
    return this.currentTemplateInitialSystem;
  }

  getCurrentTemplateInitialTemplate(): string {
    return this.currentTemplateInitialTemplate;
  }

  getTemplateRolesList(): Map<string, RoleSessionEntry> {
    return this.templateRolesList;
  }

  getRoleName(roleKey: string): string {
    return this.role(roleKey)?.roleName ?? UNKNOWN_ROLE_NAME;
  }

  getRoleAudioDeviceID(roleKey: string): string | undefined {
    return this.role(roleKey)?.audioDeviceID;
  }

  /** A specific device: the role stops following the default. Also remembers the choice for this role of the selected template. */
  setRoleAudioDeviceID(roleKey: string, deviceId: string): void {
    this.selectDevice(roleKey, { deviceId, followDefault: false });
  }

  /** The role follows the system's default device, which is `deviceId` now. Remembered as setRoleAudioDeviceID is. */
  setRoleDefaultDevice(roleKey: string, deviceId: string): void {
    this.selectDevice(roleKey, { deviceId, followDefault: true });
  }

  isRoleFollowingDefault(roleKey: string): boolean {
    return this.role(roleKey)?.followDefault ?? false;
  }

  getRoleAudioSessionID(roleKey: string): string | undefined {
    return this.role(roleKey)?.audioSessionID;
  }

  /** Also marks the role's device enabled. */
  setRoleAudioSessionID(roleKey: string, sessionId: string): void {
    const entry = this.role(roleKey);
    if (!entry) return;
    entry.audioSessionID = sessionId;
    entry.deviceEnabled = true;
  }

  /** Undefined while not yet known; an unknown role reads as enabled. */
  isRoleDeviceEnabled(roleKey: string): boolean | undefined {
    const entry = this.role(roleKey);
    return entry ? entry.deviceEnabled : true;
  }

  setRoleDeviceStatus(roleKey: string, enabled: boolean): void {
    const entry = this.role(roleKey);
    if (entry) entry.deviceEnabled = enabled;
  }

  isRoleAutoSendEnabled(roleKey: string): boolean {
    return this.role(roleKey)?.autoSendEnabled ?? false;
  }

  setRoleAutoSendStatus(roleKey: string, enabled: boolean): void {
    const entry = this.role(roleKey);
    if (entry) entry.autoSendEnabled = enabled;
  }

  isAllDevicesEnabled(): boolean {
    return this.allDevicesEnabled;
  }

  setAllDevicesStatus(enabled: boolean): void {
    this.allDevicesEnabled = enabled;
  }

  setAudioDevices(list: AudioDevice[]): void {
    this.audioDevices = list;
  }

  setDefaultDevices(defaults: Partial<Record<DeviceType, AudioDevice>>): void {
    this.defaultDevices = defaults;
  }

  getDefaultDevice(type: DeviceType): AudioDevice | undefined {
    return this.defaultDevices[type];
  }

  getAudioDeviceName(deviceId: string): string | undefined {
    return this.audioDevices.find((device) => device.deviceId === deviceId)?.name;
  }

  setSessionData(session: ServiceSession): void {
    this.sessionData = session;
  }

  getSessionData(): ServiceSession | null {
    return this.sessionData;
  }

  /** Forgets the session and returns every role to idle, keeping its device. */
  clearSessionData(): void {
    this.sessionData = null;
    for (const [key, entry] of this.templateRolesList) {
      const idle: RoleSessionEntry = { roleName: entry.roleName };
      if (entry.audioDeviceID !== undefined) idle.audioDeviceID = entry.audioDeviceID;
      if (entry.followDefault) idle.followDefault = true;
      this.templateRolesList.set(key, idle);
    }
    this.allDevicesEnabled = true;
  }

  setChatStatus(open: boolean): void {
    this.chatIsOpen = open;
  }

  setEndedForLackOfMinutes(ended: boolean): void {
    this.endedForLackOfMinutes = ended;
  }

  isOpenChat(): boolean {
    return this.chatIsOpen;
  }

  setCustomFieldData(key: string, value: string): void {
    this.customFieldsData.set(key, value);
  }

  getCustomFieldData(key: string): string | undefined {
    return this.customFieldsData.get(key);
  }

  /** Speaker roles only, in the map's order, with the devices remembered for this template. */
  private rebuildRoles(template: Template): void {
    const remembered = this.audioDeviceSelections.get(template.id);
    this.templateRolesList.clear();
    for (const [key, role] of Object.entries(template.roles ?? {})) {
      if (!role || !SPEAKER_ROLE_TYPES.has(role.type)) continue;
      const entry: RoleSessionEntry = { roleName: role.name, autoSendEnabled: false };
      const selection = remembered?.get(key);
      if (selection !== undefined) {
        entry.audioDeviceID = selection.deviceId;
        if (selection.followDefault) entry.followDefault = true;
      }
      this.templateRolesList.set(key, entry);
    }
  }

  private selectDevice(roleKey: string, selection: DeviceSelection): void {
    const entry = this.role(roleKey);
    if (!entry) return;
    entry.audioDeviceID = selection.deviceId;
    entry.followDefault = selection.followDefault || undefined;
    const templateId = this.currentTemplate?.id;
    if (templateId === undefined) return;
    const selections = this.audioDeviceSelections.get(templateId);
    if (selections) selections.set(roleKey, selection);
    else this.audioDeviceSelections.set(templateId, new Map([[roleKey, selection]]));
  }

  private role(roleKey: string): RoleSessionEntry | undefined {
    const entry = this.templateRolesList.get(roleKey);
    if (!entry) console.error(`DialogStore: no role "${roleKey}" in the selected template`);
    return entry;
  }
}
