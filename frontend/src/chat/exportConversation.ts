import type { AssistantAnswer, ExchangeRecord } from '../stores/AssistantMessagesStore';

// "Экспорт": the conversation as one Markdown file — each exchange's phrases
// and the answer they got, then the phrases not sent yet.

export interface ConversationExport {
  title: string;
  at: Date;
  roleName(roleKey: string): string;
  exchanges: ExchangeRecord[];
  answers: AssistantAnswer[];
  /** The transcript as it stands (phrases not sent). */
  pending: Array<{ role: string; message: string; isPartial?: boolean; echo?: boolean }>;
}

const two = (n: number) => String(n).padStart(2, '0');
const stamp = (d: Date, time: string) => `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}${time}${two(d.getMinutes())}`;

/** A file name for the export: the template's title and the time, without characters file systems refuse. */
export function exportFileName(title: string, at: Date): string {
  const safe = (title || 'Разговор').replace(/[\\/:*?"<>|\u0000-\u001f]+/g, ' ').replace(/\s+/g, ' ').trim();
  return `${safe} ${stamp(at, '-')}.md`;
}

export function conversationMarkdown(c: ConversationExport): string {
  const phrase = (p: { role: string; message: string }) => `**${c.roleName(p.role)}:** ${p.message}`;
  const parts = [`# ${c.title || 'Разговор'}`, `_${stamp(c.at, ':')}_`];
  c.exchanges.forEach((exchange, i) => {
    parts.push(`## Обмен ${i + 1}`);
    if (exchange.phrases.length > 0) parts.push(exchange.phrases.map(phrase).join('\n\n'));
    const answer = c.answers.find((a) => a.id === exchange.answerId);
    parts.push('### Ответ ассистента');
    parts.push(answer?.content || '_Ответа нет._');
  });
  const pending = c.pending.filter((p) => p.message.trim() !== '');
  if (pending.length > 0) {
    parts.push('## Не отправлено');
    parts.push(pending.map((p) => phrase(p) + (p.isPartial ? ' _(распознаётся)_' : p.echo ? ' _(эхо собеседника)_' : '')).join('\n\n'));
  }
  return `${parts.join('\n\n')}\n`;
}
