import { injectable } from 'inversify';
import { makeAutoObservable } from 'mobx';

/** The signed-in user's record as the API returns it. */
export interface UserData {
  id: number | string;
  name: string;
  email: string;
  balance: number;
}

export type ToolName = 'profile' | 'templates' | 'settings' | 'templateManager';

export type OpenTool = Record<ToolName, boolean>;

export interface Informer {
  show: boolean;
  severity: 'error' | 'success';
  title?: string;
  msg: string;
}

/** Application-wide view state. */
@injectable()
export class AppStore {
  userData: UserData | null = null;
  appVersion = '';
  /** True while a conversation runs: only templates and profile can be opened. */
  navBarIsBlocked = false;
  toolsScreenIsCollapsed = false;
  openTool: OpenTool = { profile: true, templates: false, settings: false, templateManager: false };
  isLoadingUserProfile = true;
  isLoadingTemplate = true;
  /** Why the start-up load of the templates failed; empty while it has not. */
  templateLoadError = '';
  informer: Informer = { show: false, severity: 'error', title: 'Error', msg: 'Something went wrong' };

  constructor() {
    makeAutoObservable(this, {}, { autoBind: true });
  }

  setUserData(record: UserData | null): void {
    this.userData = record;
  }

  setAppVersion(text: string): void {
    this.appVersion = text;
  }

  setIsLoadingUserProfile(flag: boolean): void {
    this.isLoadingUserProfile = flag;
  }

  setNavBarIsBlocked(flag: boolean): void {
    this.navBarIsBlocked = flag;
  }

  setInformer(record: Informer): void {
    this.informer = record;
  }

  setToolsScreenIsCollapsed(flag: boolean): void {
    this.toolsScreenIsCollapsed = flag;
  }

  setIsLoadingTemplate(flag: boolean): void {
    this.isLoadingTemplate = flag;
  }

  setTemplateLoadError(text: string): void {
    this.templateLoadError = text;
  }

  updateUserBalance(balance: number): void {
    if (!this.userData) return;
    this.userData.balance = balance;
  }

  setOpenTool(name: ToolName): void {
    const blocked = this.navBarIsBlocked;
    if (this.openTool[name] && !blocked) return;
    if (blocked) {
      if (name === 'templates') {
        this.toolsScreenIsCollapsed = true;
        this.openTool.templates = true;
        this.openTool.profile = false;
      } else if (name === 'profile') {
        this.openTool.profile = true;
        this.openTool.templates = false;
        this.toolsScreenIsCollapsed = false;
      }
      return;
    }
    this.openTool = { profile: false, templates: false, settings: false, templateManager: false, [name]: true };
  }
}
