import { Container } from 'inversify';
import { McpApprovalStore } from '../chat/McpApprovalStore';
import { AppStore } from '../stores/AppStore';
import { AssistantMessagesStore } from '../stores/AssistantMessagesStore';
import { AudioSessionMessagesStore } from '../stores/AudioSessionMessagesStore';
import { CustomLlmStore } from '../stores/CustomLlmStore';
import { DialogStore } from '../stores/DialogStore';
import { OwnTemplatesStore } from '../stores/OwnTemplatesStore';
import { TemplateCatalogueStore } from '../stores/TemplateCatalogueStore';
import { TemplateCreatorStore } from '../stores/TemplateCreatorStore';
import { TemplateEditorStore } from '../stores/TemplateEditorStore';
import { AssistantService } from '../services/AssistantService';
import { AudioDeviceService } from '../services/AudioDeviceService';
import { ConversationService } from '../services/ConversationService';
import { RecognitionModelService } from '../services/RecognitionModelService';
import { QuickAnswerService } from '../services/QuickAnswerService';
import { RecognitionService } from '../services/RecognitionService';
import { RecognitionModelStore } from '../stores/RecognitionModelStore';
import { RecognitionStatusStore } from '../stores/RecognitionStatusStore';
import { EventService } from '../services/EventService';
import { ExportService } from '../services/ExportService';
import { AuthService } from '../services/AuthService';
import { FetcherService } from '../services/FetcherService';
import { HotkeyService } from '../services/HotkeyService';
import { HttpService } from '../services/HttpService';
import { LocalServerService } from '../services/LocalServerService';
import { NotifierService } from '../services/NotifierService';
import { SettingsService } from '../services/SettingsService';
import { SecretService } from '../services/SecretService';
import { StorageService } from '../services/StorageService';
import { TemplateService } from '../services/TemplateService';
import { UserService } from '../services/UserService';
import { SettingsStore } from '../stores/SettingsStore';
import { TYPES } from './types';

/**
 * Builds the container. Every binding is a singleton created on first
 * request: creating some services starts work (connections, loads), and
 * some must not exist before the user has signed in.
 */
export function createContainer(): Container {
  const container = new Container();
  container.bind<AppStore>(TYPES.AppStore).to(AppStore).inSingletonScope();
  container.bind<EventService>(TYPES.EventService).to(EventService).inSingletonScope();
  container.bind<StorageService>(TYPES.StorageService).to(StorageService).inSingletonScope();
  container.bind<SecretService>(TYPES.SecretService).to(SecretService).inSingletonScope();
  container.bind<SettingsService>(TYPES.SettingsService).to(SettingsService).inSingletonScope();
  container.bind<SettingsStore>(TYPES.SettingsStore).to(SettingsStore).inSingletonScope();
  container.bind<NotifierService>(TYPES.NotifierService).to(NotifierService).inSingletonScope();
  container.bind<AuthService>(TYPES.AuthService).to(AuthService).inSingletonScope();
  container.bind<HttpService>(TYPES.HttpService).to(HttpService).inSingletonScope();
  container.bind<FetcherService>(TYPES.FetcherService).to(FetcherService).inSingletonScope();
  container.bind<UserService>(TYPES.UserService).to(UserService).inSingletonScope();
  container.bind<LocalServerService>(TYPES.LocalServerService).to(LocalServerService).inSingletonScope();
  container.bind<CustomLlmStore>(TYPES.CustomLlmStore).to(CustomLlmStore).inSingletonScope();
  container.bind<DialogStore>(TYPES.DialogStore).to(DialogStore).inSingletonScope();
  container.bind<AudioSessionMessagesStore>(TYPES.AudioSessionMessagesStore).to(AudioSessionMessagesStore).inSingletonScope();
  container.bind<AssistantMessagesStore>(TYPES.AssistantMessagesStore).to(AssistantMessagesStore).inSingletonScope();
  container.bind<TemplateService>(TYPES.TemplateService).to(TemplateService).inSingletonScope();
  container.bind<AssistantService>(TYPES.AssistantService).to(AssistantService).inSingletonScope();
  container.bind<RecognitionStatusStore>(TYPES.RecognitionStatusStore).to(RecognitionStatusStore).inSingletonScope();
  container.bind<RecognitionModelStore>(TYPES.RecognitionModelStore).to(RecognitionModelStore).inSingletonScope();
  container.bind<RecognitionModelService>(TYPES.RecognitionModelService).to(RecognitionModelService).inSingletonScope();
  container.bind<QuickAnswerService>(TYPES.QuickAnswerService).to(QuickAnswerService).inSingletonScope();
  container.bind<RecognitionService>(TYPES.RecognitionService).to(RecognitionService).inSingletonScope();
  container.bind<AudioDeviceService>(TYPES.AudioDeviceService).to(AudioDeviceService).inSingletonScope();
  container.bind<ConversationService>(TYPES.ConversationService).to(ConversationService).inSingletonScope();
  container.bind<ExportService>(TYPES.ExportService).to(ExportService).inSingletonScope();
  container.bind<TemplateCreatorStore>(TYPES.TemplateCreatorStore).to(TemplateCreatorStore).inSingletonScope();
  container.bind<TemplateEditorStore>(TYPES.TemplateEditorStore).to(TemplateEditorStore).inSingletonScope();
  container.bind<TemplateCatalogueStore>(TYPES.TemplateCatalogueStore).to(TemplateCatalogueStore).inSingletonScope();
  container.bind<OwnTemplatesStore>(TYPES.OwnTemplatesStore).to(OwnTemplatesStore).inSingletonScope();
  container.bind<HotkeyService>(TYPES.HotkeyService).to(HotkeyService).inSingletonScope();
  container.bind<McpApprovalStore>(TYPES.McpApprovalStore).to(McpApprovalStore).inSingletonScope();
  return container;
}
