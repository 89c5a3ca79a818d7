// Translations of both pages: one catalogue of dotted keys, English as the
// fallback. Loaded with the shared chunk, before either page renders.

import i18n from "i18next";
import { initReactI18next } from "react-i18next";
import en from "../locales/en/translation.json";

void i18n.use(initReactI18next).init({
  resources: { en: { translation: en } },
  lng: "en",
  fallbackLng: "en",
  interpolation: { escapeValue: false },
  returnNull: false,
});

export default i18n;
