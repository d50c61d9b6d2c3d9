// Container identifiers: one per service or store, made from its name.
export const TYPES = {
  SettingsService: Symbol.for('SettingsService'),
  StorageService: Symbol.for('StorageService'),
  SecretService: Symbol.for('SecretService'),
  SettingsStore: Symbol.for('SettingsStore'),
  AuthService: Symbol.for('AuthService'),
  HttpService: Symbol.for('HttpService'),
  FetcherService: Symbol.for('FetcherService'),
  UserService: Symbol.for('UserService'),
  NotifierService: Symbol.for('NotifierService'),
  LocalServerService: Symbol.for('LocalServerService'),
  AppStore: Symbol.for('AppStore'),
  EventService: Symbol.for('EventService'),
  HotkeyService: Symbol.for('HotkeyService'),
  DialogStore: Symbol.for('DialogStore'),
  AudioSessionMessagesStore: Symbol.for('AudioSessionMessagesStore'),
  AssistantService: Symbol.for('AssistantService'),
  RecognitionService: Symbol.for('RecognitionService'),
  ConversationService: Symbol.for('ConversationService'),
  ExportService: Symbol.for('ExportService'),
  AssistantMessagesStore: Symbol.for('AssistantMessagesStore'),
  TemplateService: Symbol.for('TemplateService'),
  TemplateCreatorStore: Symbol.for('TemplateCreatorStore'),
  CustomLlmStore: Symbol.for('CustomLlmStore'),
  McpApprovalStore: Symbol.for('McpApprovalStore'),
} as const;

export type ServiceId = (typeof TYPES)[keyof typeof TYPES];
