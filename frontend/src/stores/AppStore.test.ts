import { describe, expect, it } from 'vitest';
import { autorun } from 'mobx';
import { AppStore, type OpenTool, type ToolName } from './AppStore';

const only = (name: ToolName | null): OpenTool => ({
  profile: name === 'profile',
  templates: name === 'templates',
  settings: name === 'settings',
  templateManager: name === 'templateManager',
});

interface Case {
  title: string;
  open: OpenTool;
  blocked: boolean;
  collapsed: boolean;
  name: ToolName;
  expectOpen: OpenTool;
  expectCollapsed: boolean;
}

const cases: Case[] = [
  {
    title: 'profile while profile is open and the bar is free: no change',
    open: only('profile'), blocked: false, collapsed: false, name: 'profile',
    expectOpen: only('profile'), expectCollapsed: false,
  },
  {
    title: 'an open panel again while the bar is free keeps the collapse state too',
    open: only('templates'), blocked: false, collapsed: true, name: 'templates',
    expectOpen: only('templates'), expectCollapsed: true,
  },
  {
    title: 'settings while blocked: no change',
    open: { ...only('templates'), profile: true }, blocked: true, collapsed: true, name: 'settings',
    expectOpen: { ...only('templates'), profile: true }, expectCollapsed: true,
  },
  {
    title: 'templateManager while blocked: no change',
    open: only('profile'), blocked: true, collapsed: false, name: 'templateManager',
    expectOpen: only('profile'), expectCollapsed: false,
  },
  {
    title: 'templates while blocked: collapsed, templates, not profile',
    open: { ...only('profile'), settings: true }, blocked: true, collapsed: false, name: 'templates',
    expectOpen: { ...only('templates'), settings: true }, expectCollapsed: true,
  },
  {
    title: 'templates while blocked and already open still folds the panel and closes profile',
    open: { ...only('templates'), profile: true }, blocked: true, collapsed: false, name: 'templates',
    expectOpen: only('templates'), expectCollapsed: true,
  },
  {
    title: 'profile while blocked: profile, not templates, not collapsed',
    open: only('templates'), blocked: true, collapsed: true, name: 'profile',
    expectOpen: only('profile'), expectCollapsed: false,
  },
  {
    title: 'normal switch clears the others',
    open: { profile: true, templates: true, settings: true, templateManager: false }, blocked: false, collapsed: false, name: 'templateManager',
    expectOpen: only('templateManager'), expectCollapsed: false,
  },
  {
    title: 'normal switch leaves the collapse state alone',
    open: only('templates'), blocked: false, collapsed: true, name: 'settings',
    expectOpen: only('settings'), expectCollapsed: true,
  },
];

describe('AppStore.setOpenTool', () => {
  it.each(cases)('$title', ({ open, blocked, collapsed, name, expectOpen, expectCollapsed }) => {
    const store = new AppStore();
    store.openTool = { ...open };
    store.navBarIsBlocked = blocked;
    store.toolsScreenIsCollapsed = collapsed;

    store.setOpenTool(name);

    expect({ ...store.openTool }).toEqual(expectOpen);
    expect(store.toolsScreenIsCollapsed).toBe(expectCollapsed);
    expect(store.navBarIsBlocked).toBe(blocked);
  });
});

describe('AppStore', () => {
  it('starts with the documented values', () => {
    const store = new AppStore();
    expect(store.userData).toBeNull();
    expect(store.appVersion).toBe('');
    expect(store.navBarIsBlocked).toBe(false);
    expect(store.toolsScreenIsCollapsed).toBe(false);
    expect({ ...store.openTool }).toEqual(only('profile'));
    expect(store.isLoadingUserProfile).toBe(true);
    expect(store.isLoadingTemplate).toBe(true);
    expect({ ...store.informer }).toEqual({ show: false, severity: 'error', title: 'Error', msg: 'Something went wrong' });
  });

  it('updateUserBalance does nothing without a user record', () => {
    const store = new AppStore();
    store.updateUserBalance(42);
    expect(store.userData).toBeNull();
  });

  it('updateUserBalance changes only the balance of the user record, observably', () => {
    const store = new AppStore();
    store.setUserData({ id: 7, name: 'Анна Петрова', email: 'a@example.org', balance: 10 });
    const seen: number[] = [];
    const stop = autorun(() => seen.push(store.userData?.balance ?? -1));
    store.updateUserBalance(25);
    stop();
    expect(store.userData).toEqual({ id: 7, name: 'Анна Петрова', email: 'a@example.org', balance: 25 });
    expect(seen).toEqual([10, 25]);
  });

  it('setOpenTool is one atomic change: observers see only the final state', () => {
    const store = new AppStore();
    store.setNavBarIsBlocked(true);
    const seen: string[] = [];
    const stop = autorun(() =>
      seen.push(`${store.openTool.profile}/${store.openTool.templates}/${store.toolsScreenIsCollapsed}`),
    );
    store.setOpenTool('templates');
    stop();
    expect(seen).toEqual(['true/false/false', 'false/true/true']);
  });
});
