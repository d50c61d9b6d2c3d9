import { inject, injectable } from 'inversify';
import { conversationMarkdown, exportFileName } from '../chat/exportConversation';
import { TYPES } from '../di/types';
import { App, inProgramWindow } from '../native';
import type { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import type { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import type { DialogStore } from '../stores/DialogStore';
import { errorMessage } from '../values';
import type { NotifierService } from './NotifierService';

/** How long a browser download's object address is kept. */
const DOWNLOAD_URL_LIFETIME_MS = 10000;

/**
 * "Экспорт": the transcript and the answers of this conversation as one
 * Markdown file; a save dialog in the program's window, a download in a browser.
 */
@injectable()
export class ExportService {
  constructor(
    @inject(TYPES.DialogStore) private readonly dialog: DialogStore,
    @inject(TYPES.AssistantMessagesStore) private readonly answers: AssistantMessagesStore,
    @inject(TYPES.AudioSessionMessagesStore) private readonly transcript: AudioSessionMessagesStore,
    @inject(TYPES.NotifierService) private readonly notifier: NotifierService,
  ) {}

  async exportConversation(at: Date = new Date()): Promise<void> {
    const title = this.dialog.currentTemplate?.title ?? '';
    const text = conversationMarkdown({
      title,
      at,
      roleName: (key) => this.dialog.getRoleName(key),
      exchanges: this.answers.exchanges,
      answers: this.answers.getAssistantResponses(),
      pending: this.transcript.getMessages(),
    });
    const name = exportFileName(title, at);
    if (inProgramWindow()) {
      try {
        const path = await App.SaveTextFile(name, text);
        if (path) this.notifier.setSuccessMessage(`Разговор сохранён: ${path}`);
      } catch (err) {
        console.error('Error exporting the conversation:', err);
        this.notifier.setErrorMessage(`Не удалось сохранить разговор: ${errorMessage(err)}`);
      }
      return;
    }
    const url = URL.createObjectURL(new Blob([text], { type: 'text/markdown;charset=utf-8' }));
    const link = document.createElement('a');
    link.href = url;
    link.download = name;
    document.body.appendChild(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(url), DOWNLOAD_URL_LIFETIME_MS);
  }
}
