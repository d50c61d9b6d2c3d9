import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import { createContainer } from '../../di/container';
import { TYPES } from '../../di/types';
import type { AppStore, ToolName } from '../../stores/AppStore';
import { renderWithContainer } from '../../test/render';
import { MainScreen } from './MainScreen';

function setup() {
  const container = createContainer();
  const store = container.get<AppStore>(TYPES.AppStore);
  renderWithContainer(<MainScreen />, container);
  const nav = screen.getByRole('navigation');
  const button = (name: string) => within(nav).getByRole('button', { name });
  return { store, nav, button };
}

const buttonOf: Record<ToolName, string> = {
  templates: 'Чаты',
  templateManager: 'Редактор шаблонов',
  profile: 'Профиль',
  settings: 'Настройки',
};

describe('MainScreen frame', () => {
  it('shows the navigation buttons in order with a divider between the groups', () => {
    const { nav } = setup();
    const buttons = within(nav).getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual([
      'Чаты',
      'Редактор шаблонов',
      'Профиль',
      'Настройки',
      'Поддержка',
    ]);
    const divider = nav.querySelector('hr');
    expect(divider).not.toBeNull();
    expect(buttons[1]!.compareDocumentPosition(divider!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(divider!.compareDocumentPosition(buttons[2]!) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(buttons[4]!.getAttribute('data-id')).toBe('helpbtn');
  });

  it.each(Object.entries(buttonOf) as Array<[ToolName, string]>)(
    'clicking the button for %s highlights only it and shows its panel',
    (tool, label) => {
      const { store, button } = setup();
      if (tool === 'profile') act(() => store.setOpenTool('settings'));
      fireEvent.click(button(label));
      expect(store.openTool[tool]).toBe(true);
      for (const [other, otherLabel] of Object.entries(buttonOf)) {
        expect(button(otherLabel).getAttribute('aria-pressed')).toBe(String(other === tool));
      }
      expect(screen.getByTestId(`panel-${tool}`)).toBeTruthy();
      expect(screen.getAllByTestId(/^panel-/)).toHaveLength(1);
    },
  );

  it('highlight follows openTool when the store changes', () => {
    const { store, button } = setup();
    expect(button('Профиль').getAttribute('aria-pressed')).toBe('true');
    act(() => {
      store.setNavBarIsBlocked(true);
      store.setOpenTool('templates');
    });
    expect(button('Чаты').getAttribute('aria-pressed')).toBe('true');
    expect(button('Профиль').getAttribute('aria-pressed')).toBe('false');
  });

  it('while the bar is blocked only templates and profile act', () => {
    const { store, button } = setup();
    act(() => store.setNavBarIsBlocked(true));
    fireEvent.click(button('Настройки'));
    fireEvent.click(button('Редактор шаблонов'));
    expect({ ...store.openTool }).toEqual({ profile: true, templates: false, settings: false, templateManager: false });
    fireEvent.click(button('Чаты'));
    expect(store.openTool.templates).toBe(true);
    expect(store.toolsScreenIsCollapsed).toBe(true);
    fireEvent.click(button('Профиль'));
    expect(store.openTool.profile).toBe(true);
    expect(store.toolsScreenIsCollapsed).toBe(false);
  });

  it('shows the initials of the user in the profile button', () => {
    const { store } = setup();
    expect(screen.getByTestId('avatar').textContent).toBe('');
    act(() => store.setUserData({ id: 1, name: 'мария иванова', email: 'm@example.org', balance: 0 }));
    expect(screen.getByTestId('avatar').textContent).toBe('МИ');
  });

  it('folds the tools panel to zero width with a width transition', () => {
    const { store } = setup();
    const panel = screen.getByTestId('tools-panel');
    const style = () => getComputedStyle(panel);
    expect(style().width).toBe('370px');
    expect(style().transition).toBe('width 0.3s');
    expect(style().backgroundColor).toBe('rgb(41, 41, 41)');
    act(() => store.setToolsScreenIsCollapsed(true));
    expect(style().width).toBe('0px');
  });

  it('work area shows the start screen for templates and the editor for the template manager', () => {
    const { button } = setup();
    expect(screen.queryByTestId('start-screen')).toBeNull();
    expect(screen.queryByTestId('template-editor')).toBeNull();
    fireEvent.click(button('Чаты'));
    expect(screen.getByTestId('start-screen')).toBeTruthy();
    fireEvent.click(button('Редактор шаблонов'));
    expect(screen.queryByTestId('start-screen')).toBeNull();
    expect(screen.getByTestId('template-editor')).toBeTruthy();
  });
});
