export function deploymentSettings(): {
  baseDomain: string;
  scheme: string;
  clientSecret: string;
  supportWidgetLoader: string;
  supportWidgetId: string;
};
