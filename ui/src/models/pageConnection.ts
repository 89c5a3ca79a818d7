// Connects the settings pages to the models store and the model catalogue.
// Loaded with the first page that needs them, so the catalogue stays out of
// the main page's first script.
import { providePageModels } from "../pages/pageModels";
import { useLanguageDetectorDownload, useStorePageModels } from "./hooks";

providePageModels(useStorePageModels, useLanguageDetectorDownload);
