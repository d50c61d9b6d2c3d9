// The support chat's page script: runs before the application script.
import { deployment } from './deployment';
import { installSupportChat } from './supportChat';

installSupportChat({ loader: deployment.supportWidgetLoader, widgetId: deployment.supportWidgetId });
