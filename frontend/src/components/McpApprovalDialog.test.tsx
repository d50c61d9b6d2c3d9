import { describe, expect, it } from 'vitest';
import { act, fireEvent, screen, within } from '@testing-library/react';
import type { McpApprovalStore } from '../chat/McpApprovalStore';
import { createContainer } from '../di/container';
import { TYPES } from '../di/types';
import { renderWithContainer } from '../test/render';
import { McpApprovalDialog } from './McpApprovalDialog';

describe('the tool-server approval dialog', () => {
  it('shows each server with what it runs (environment variables by name only) and answers with the buttons', async () => {
    const container = createContainer();
    const store = container.get<McpApprovalStore>(TYPES.McpApprovalStore);
    renderWithContainer(<McpApprovalDialog />, container);
    let answer: Promise<boolean> | undefined;
    act(() => {
      answer = store.confirm({
        files: { command: 'node', args: ['files.js'], env: { API_TOKEN: 'sk-very-secret' }, container: { image: 'mcp/files:1', volumes: { '/home/u': '/data' } } },
      });
    });
    const dialog = screen.getByRole('dialog');
    const server = within(dialog).getByTestId('mcp-server');
    const details = within(server)
      .getAllByTestId('mcp-detail')
      .map((detail) => [...detail.children].map((part) => part.textContent));
    expect(details).toEqual([
      ['Команда', 'node files.js'],
      ['Переменные окружения', 'API_TOKEN'],
      ['Образ контейнера', 'mcp/files:1'],
      ['Тома', '/home/u → /data'],
    ]);
    expect(dialog.textContent).not.toContain('sk-very-secret');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Разрешить' }));
    expect(await answer).toBe(true);
  });
});
