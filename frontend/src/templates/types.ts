// The template record as the service's API exchanges it.

/** The role types that take part in a conversation; the server may send others, which are ignored. */
export type SpeakerRoleType = 'microphone' | 'speaker';

/** A speaker of a template. Its key (in `Template.roles`) decides the audio source: "speaker" is system sound, any other key a microphone. */
export interface TemplateRole {
  type: SpeakerRoleType | (string & {});
  /** Display name. */
  name: string;
  /** False: this microphone role's sound is never cleaned of the other parties' echo, whatever the settings say. */
  echoSuppression?: boolean;
}

export type FieldDisplayType = 'basic' | 'multiline';

/** A custom field the user fills in before a conversation; substituted into the template's texts. */
export interface TemplateField {
  /** Equal to the field's key in `Template.fields`. */
  fieldKey: string;
  /** Label of the input. */
  title: string;
  type: 'text' | (string & {});
  displayType: FieldDisplayType | (string & {});
  defaultValue: string | null;
  /** Set only during send-time substitution. */
  displayValue?: string | null;
}

/** One MCP tool server, handed to the local service unchanged. */
export interface McpServerConfig {
  command: string;
  args: string[];
  container: boolean;
  description?: string;
}

export interface Template {
  id: number;
  code: string;
  title: string;
  description: string;
  /** System text for the model. */
  system: string;
  /** User-prompt text; "{message}" stands for the phrases sent. */
  template: string;
  roles?: Record<string, TemplateRole>;
  fields?: Record<string, TemplateField>;
  mcpServers?: Record<string, McpServerConfig>;
  /** Older form of the roles: display name of a system-sound role. */
  speaker?: string;
  /** Older form of the roles: display name of a microphone role. */
  microphone?: string;
  /** Sent on save, always true. */
  publicity?: boolean;
  /** Set by the page (never by the server) on templates from the user's own list. */
  isCustom?: boolean;
}
