/// <reference types="vite/client" />

interface ImportMetaEnv {
  readonly VITE_BACKEND_DOMAIN: string;
  readonly VITE_SPELLCHECK_HOST: string;
  readonly VITE_KNOWLEDGE_CENTER_URL: string;
  readonly VITE_PRIVACY_POLICY_URL: string;
  readonly VITE_IMMERSIVE_READER_ADDRESS?: string;
  readonly VITE_IMMERSIVE_READER_SUBDOMAIN?: string;
}
