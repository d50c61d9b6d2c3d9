import type { EditorField } from '../screens/main/editor/templateForm';
import type { TemplateCreatorStore } from '../stores/TemplateCreatorStore';

/** One row of the editor's field table. */
export function row(templateName: string, title: string, defaultValue: string | null = null, type: EditorField['type'] = 'basic'): EditorField {
  return { key: `row-${templateName}-${title}`, templateName, title, type, defaultValue };
}

/** A new template that passes validation. */
export function fillValid(s: TemplateCreatorStore): void {
  s.resetStore();
  s.setTitle('Продажи');
  s.setSystem('Ты помощник');
}
