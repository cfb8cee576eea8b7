/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_BACKEND_DOMAIN: string;
  readonly VITE_SPELLCHECK_HOST: string;
  readonly VITE_KNOWLEDGE_CENTER_URL: string;
  readonly VITE_PRIVACY_POLICY_URL: string;
  readonly VITE_PROCTORING_SERVER_EU: string;
  readonly VITE_PROCTORING_SERVER_US: string;
  readonly VITE_PROCTORING_SERVER_TEST: string;
  readonly VITE_MEDIA_PERMISSIONS_HELP_URL: string;
  readonly VITE_IMMERSIVE_READER_ADDRESS?: string;
  readonly VITE_IMMERSIVE_READER_SUBDOMAIN?: string;
}
